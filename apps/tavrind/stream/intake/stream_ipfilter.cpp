#include "stream_ipfilter.h"

#include "camera_root.h"
#include "camera_log.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kLineMax = 255;

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line.substr(0, kLineMax));
    }
    return lines;
}

std::string_view first_word(std::string_view line)
{
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    line.remove_prefix(start);
    return line.substr(0, line.find_first_of(" \t"));
}

bool parse_address(std::string_view text, uint32_t *address)
{
    std::string word(first_word(text));
    in_addr parsed{};
    if (word.empty() || inet_aton(word.c_str(), &parsed) == 0)
        return false;
    *address = ntohl(parsed.s_addr);
    return true;
}

// True when the entry of the given kind and value covers the peer.
bool entry_matches(std::string_view kind, std::string_view value, uint32_t peer)
{
    if (kind == "single") {
        uint32_t address;
        return parse_address(value, &address) && address == peer;
    }
    if (kind == "range") {
        std::size_t tilde = value.find('~');
        uint32_t first, last;
        if (tilde == std::string_view::npos || !parse_address(value.substr(0, tilde), &first) ||
            !parse_address(value.substr(tilde + 1), &last))
            return false;
        return peer >= first && peer <= last;
    }
    if (kind == "network") {
        std::size_t slash = value.find('/');
        uint32_t network;
        if (slash == std::string_view::npos || !parse_address(value.substr(0, slash), &network))
            return false;
        std::string bits_text(first_word(value.substr(slash + 1)));
        int bits = std::atoi(bits_text.c_str());
        if (bits < 0 || bits > 32) {
            int clamped = bits < 0 ? 0 : 32;
            VLOG(kLogAlways, "ip filter prefix length %d out of range, using %d\n", bits, clamped);
            bits = clamped;
        }
        uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        return (network & mask) == (peer & mask);
    }
    return false;
}

} // namespace

int stream_ip_filter_text(std::string_view text, uint32_t peer)
{
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.empty())
        return kIpFilterAllowMissing;
    if (lines[0].substr(0, 3) == "off")
        return kIpFilterPass;

    enum { kNone, kAllow, kDeny } list = kNone;
    std::string_view prefix;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.starts_with("DenyList") || line.starts_with("AllowList")) {
            list = line.starts_with("DenyList") ? kDeny : kAllow;
            // The next line holds the entry count (unused), the one after the entry prefix.
            prefix = i + 2 < lines.size() ? first_word(lines[i + 2]) : std::string_view{};
            i += 2;
            continue;
        }
        if (list == kNone || prefix.empty() || !line.starts_with(prefix))
            continue;
        std::string_view kind = i + 1 < lines.size() ? first_word(lines[i + 1]) : std::string_view{};
        std::string_view value = i + 2 < lines.size() ? lines[i + 2] : std::string_view{};
        i += 2;
        if (entry_matches(kind, value, peer))
            return list == kAllow ? kIpFilterAllowed : kIpFilterDenied;
    }
    return list == kDeny ? kIpFilterPass : kIpFilterAllowMissing;
}

int Stream_IP_Filter(const sockaddr_in *peer)
{
    std::string path = camera_path("/var/www/ipfilter.range");
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return kIpFilterPass;
    std::string text;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    std::fclose(file);
    return stream_ip_filter_text(text, ntohl(peer->sin_addr.s_addr));
}

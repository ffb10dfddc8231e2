#include "stream_log.h"

#include "stream_types.h"
#include "text_scan.h"

#include "common.h"
#include "camera_log.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace {

bool kind_on(StreamLogKind kind)
{
    switch (kind) {
    case kStreamLogError:
        return g_logshm.error_on != 0;
    case kStreamLogWarning:
        return g_logshm.warning_on != 0;
    case kStreamLogConnection:
        return g_logshm.connection_on != 0;
    }
    return false;
}

// Appends the line with the user information of each URL in it ("rtsp://user:pass@cam")
// replaced by "***".
void append_masking_userinfo(std::string &out, std::string_view line)
{
    constexpr std::string_view kSchemeEnd = "://";
    for (std::size_t at = line.find(kSchemeEnd); at != std::string_view::npos; at = line.find(kSchemeEnd)) {
        std::size_t authority = at + kSchemeEnd.size();
        std::string_view rest = line.substr(authority);
        std::size_t end = rest.find_first_of("/?# \t\r\n");
        std::size_t user_end = rest.substr(0, end).rfind('@');
        out.append(line.substr(0, authority));
        if (user_end != std::string_view::npos) {
            out.append("***");
            rest.remove_prefix(user_end);
        }
        line = rest;
    }
    out.append(line);
}

} // namespace

std::string stream_mask_credentials(std::string_view text)
{
    constexpr std::string_view kHeader = "authorization:";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(pos, stop - pos);
        // Header lines start a line; a request line never begins with the header name.
        std::string_view trimmed = line;
        while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
            trimmed.remove_prefix(1);
        if (starts_with_nocase(trimmed, kHeader)) {
            out.append(line.substr(0, line.size() - trimmed.size() + kHeader.size()));
            out.append(" ***");
            if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
                out.append("\r\n");
            else if (!line.empty() && line.back() == '\n')
                out.push_back('\n');
        } else {
            append_masking_userinfo(out, line);
        }
        pos = stop;
    }
    return out;
}

void stream_connection_log(StreamLogKind kind, const char *file, int line, const char *fmt, ...)
{
    char text[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    std::string masked = stream_mask_credentials(text);

    {
        // The shared settings are one process-wide record that every refresh rewrites; the
        // stream thread and the profile threads write their lines one at a time.
        static std::mutex settings;
        std::lock_guard<std::mutex> lock(settings);
        mod_log_init();
        if (kind_on(kind)) {
            openlog(app_name, 0, LOG_LOCAL6);
            if (g_logshm.detailed)
                syslog(kind, "[%s:%d]: %s", camera_log_source(file), line, masked.c_str());
            else
                syslog(kind, "%s", masked.c_str());
            closelog();
        }
        mod_log_exit();
    }
    VLOG_RAW(kLogAlways, "[%s:%d]: %s", camera_log_source(file), line, masked.c_str());
}

void stream_log_connected(const ClientNode *client)
{
    char peer[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &client->peer.sin_addr, peer, sizeof peer);
    STREAM_CONNLOG(kStreamLogConnection, "Client IP : %s , Port : %hu connected over RTSP\n", peer,
                   ntohs(client->peer.sin_port));
}

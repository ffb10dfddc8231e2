/*
 * Stores audio sent by a client as numbered WAV files and passes event lines from a local datagram
 * socket on to connected clients. A talk-back connection is read to its end in one call: each
 * block is decoded to 16-bit samples and appended, and the header is rewritten when the total is
 * known. For events, Run opens the socket and broadcasts what arrives, while Listen holds one
 * client each and registers it in the shared client set under the mutex. Both block, so they need
 * separate threads.
 */
#include "live_pages.h"

#include "camera_root.h"
#include "socket_file.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// XOR with 0x55 restores the inverted bits; the added 8 puts the result in the middle of its step,
// and from segment 1 on 0x100 adds the implied leading bit. 0xD5 becomes 0x80 and gives 8; 0xAA
// becomes 0xFF, so 240 + 264 = 504, shifted by 6, gives 32256.
std::int16_t alaw_decode(std::uint8_t byte)
{
    byte ^= 0x55;
    int magnitude = (byte & 0x0F) << 4;
    int segment = (byte & 0x70) >> 4;
    magnitude += segment == 0 ? 8 : 0x108;
    if (segment > 1)
        magnitude <<= segment - 1;
    return static_cast<std::int16_t>((byte & 0x80) != 0 ? magnitude : -magnitude);
}

// The bits arrive inverted, and the bias 0x84 is added before the shift and taken off after it.
// 0xFF becomes 0 and gives 0; 0x00 becomes 0xFF, so 252 << 7 = 32256 and the result is -32124.
std::int16_t ulaw_decode(std::uint8_t byte)
{
    byte = static_cast<std::uint8_t>(~byte);
    int magnitude = (((byte & 0x0F) << 3) + 0x84) << ((byte & 0x70) >> 4);
    return static_cast<std::int16_t>((byte & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

// The first line with the key counts. Trailing blanks and CR are removed because the codec name is
// later compared exactly.
std::string announced_codec()
{
    std::ifstream config(camera_path("/etc/device.conf"));
    std::string line;
    constexpr std::string_view key = "AudioOutput.A0.Codec.Type=";
    while (std::getline(config, line))
        if (line.compare(0, key.size(), key) == 0) {
            std::string value = line.substr(key.size());
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                value.pop_back();
            return value;
        }
    return "";
}

// Writes the lowest byte first whatever the byte order of the host, as WAV fields require.
void put_le(std::string &out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

bool web_is_talkback_target(std::string_view target) { return path_of(target) == "/cgi-bin/transmit.cgi"; }
bool web_is_event_target(std::string_view target) { return path_of(target) == "/cgi-bin/event.cgi"; }

std::vector<std::int16_t> talkback_decode(std::string_view codec, std::span<const std::uint8_t> bytes,
                                          std::vector<std::uint8_t> &carry)
{
    std::vector<std::int16_t> samples;
    if (codec == "alaw" || codec == "ulaw") {
        samples.reserve(bytes.size());
        for (std::uint8_t byte : bytes)
            samples.push_back(codec == "alaw" ? alaw_decode(byte) : ulaw_decode(byte));
        return samples;
    }
    // Any other codec name, the empty one included, is read as 16-bit samples with the high byte
    // first. A block may end in the middle of a sample: 12 34 56 gives 0x1234 and leaves 56 in
    // carry, and a next block starting with 78 gives 0x5678. One stream must therefore pass the
    // same carry each time.
    carry.insert(carry.end(), bytes.begin(), bytes.end());
    std::size_t whole = carry.size() / 2;
    for (std::size_t i = 0; i < whole; ++i)
        samples.push_back(static_cast<std::int16_t>(carry[2 * i] << 8 | carry[2 * i + 1]));
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole * 2));
    return samples;
}

std::string wav_header(std::uint32_t dataBytes)
{
    std::string header = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: the header has 44, so 36 plus the data.
    put_le(header, 36 + dataBytes, 4);
    header += "WAVEfmt ";
    put_le(header, 16, 4);
    put_le(header, 1, 2);     // PCM
    put_le(header, 1, 2);     // mono
    put_le(header, 8000, 4);  // samples per second
    put_le(header, 16000, 4); // bytes per second
    put_le(header, 2, 2);     // block align
    put_le(header, 16, 2);    // bits per sample
    header += "data";
    put_le(header, dataBytes, 4);
    return header;
}

// Blocks until the peer stops sending or an error occurs, and leaves fd open for the caller.
void serve_talkback(int fd)
{
    std::string codec = announced_codec();
    std::filesystem::path folder = camera_path("/var/talkback");
    std::error_code ignored;
    // A failure is not reported here; it shows when no file can be opened below.
    std::filesystem::create_directories(folder, ignored);
    // The next free number; a file is claimed by creating it exclusively.
    FILE *file = nullptr;
    std::filesystem::path path;
    for (int n = 1; file == nullptr && n < 100000; ++n) {
        path = folder / (std::to_string(n) + ".wav");
        // The "x" makes the open fail if the file exists, so two connections at the same time
        // cannot take the same number.
        file = std::fopen(path.c_str(), "wbx");
    }
    if (file == nullptr)
        return;
    // Reserves the header's 44 bytes with a data size of 0, as the length is not known yet.
    std::string header = wav_header(0);
    std::fwrite(header.data(), 1, header.size(), file);
    std::uint32_t dataBytes = 0;
    std::vector<std::uint8_t> carry;
    std::uint8_t buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        std::vector<std::int16_t> samples =
            talkback_decode(codec, std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), carry);
        std::string bytes;
        for (std::int16_t sample : samples)
            put_le(bytes, static_cast<std::uint16_t>(sample), 2);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        // Counts the bytes written, not received: 100 bytes of alaw add 200. An odd byte left in
        // carry at the end is not stored.
        dataBytes += static_cast<std::uint32_t>(bytes.size());
    }
    header = wav_header(dataBytes);
    // The header always has the same length, so writing it again at the start leaves the samples
    // untouched.
    std::fseek(file, 0, SEEK_SET);
    std::fwrite(header.data(), 1, header.size(), file);
    std::fclose(file);
    std::printf("web-frontend: talk-back stored %s (%s, %u bytes)\n", path.c_str(), codec.c_str(), dataBytes);
    std::fflush(stdout);
}

// Returns at once if the socket cannot be set up, otherwise only after stop is set.
void EventHub::Run(const std::string &socketPath, const std::atomic<int> &stop)
{
    if (int sock = Open(socketPath); sock >= 0)
        Serve(sock, socketPath, stop);
}

int EventHub::Open(const std::string &socketPath)
{
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (sock < 0 || socketPath.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "web-frontend: no event control socket %s\n", socketPath.c_str());
        if (sock >= 0)
            close(sock);
        return -1;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // bind fails on an existing path, so a socket file left by an earlier run has to go first.
    if (!socket_file_remove_stale(socketPath, SOCK_DGRAM) || bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "web-frontend: cannot bind %s: %s\n", socketPath.c_str(), std::strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

void EventHub::Serve(int sock, const std::string &socketPath, const std::atomic<int> &stop)
{
    char buffer[2048];
    while (!stop) {
        pollfd p{sock, POLLIN, 0};
        // The timeout lets the loop notice stop within about half a second when no datagrams
        // arrive.
        if (poll(&p, 1, 500) <= 0)
            continue;
        ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n > 0)
            Broadcast(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    // The socket must be closed before the removal, or the path would still count as served.
    close(sock);
    socket_file_remove_stale(socketPath, SOCK_DGRAM); // left alone while another process serves it
}

// Ends each line with CRLF and drops empty ones: "a\nb\r\n\n" is sent as "a\r\nb\r\n".
void EventHub::Broadcast(std::string_view lines)
{
    std::string text;
    std::istringstream split{std::string(lines)};
    std::string line;
    while (std::getline(split, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            text += line + "\r\n";
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // Must not wait, since the lock is held: a client with a full buffer loses text instead of
    // delaying the others. A failed send removes nobody; that is left to the client's Listen call.
    for (int fd : clients_)
        send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void EventHub::Listen(int fd, std::string_view answer)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Sending the answer and registering under one lock keeps a broadcast from reaching the
        // client ahead of its response head.
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        clients_.insert(fd);
    }
    char buffer[256];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0); // a client sends nothing more; 0 or an error ends it
        if (n <= 0)
            break;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // After this no broadcast uses fd, so its number may be closed and reused once the call has
    // returned.
    clients_.erase(fd);
}

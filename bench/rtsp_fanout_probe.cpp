/*
 * Measures RTSP request round trips over one TCP connection. Opening it runs DESCRIBE and SETUP
 * and keeps the session id, which later requests carry. Requests run strictly one after another
 * through a shared exchange that numbers them, and bytes received beyond a reply stay buffered for
 * the next one.
 */
#include "rtsp_fanout_probe.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fanout {

namespace {

// Limits each wait for more data, not the whole exchange: a reply arriving in pieces restarts it.
constexpr int kReplyWaitMs = 5000;

// The value of a header of a reply head ("" when absent); names compare without case.
std::string header(const std::string &head, const char *name)
{
    std::size_t length = std::string_view(name).size();
    // Starting at the first line break skips the status line.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        std::size_t line = at + 2;
        if (head.size() >= line + length + 1 && strncasecmp(head.c_str() + line, name, length) == 0 &&
            head[line + length] == ':') {
            std::size_t value = head.find_first_not_of(' ', line + length + 1);
            std::size_t end = head.find("\r\n", line);
            // A header with nothing but spaces after the colon has its first other character at
            // the line end, so it counts as empty.
            return value == std::string::npos || value >= end ? "" : head.substr(value, end - value);
        }
    }
    return "";
}

} // namespace

bool RequestProbe::open(int port, const std::string &url, const std::string &track)
{
    url_ = url;
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = server_address();
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (!fd_.valid() || connect(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return false;
    int one = 1;
    // Sends small requests at once; otherwise Nagle's algorithm could hold them back and distort
    // the times.
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string reply;
    if (exchange("DESCRIBE", url_, "Accept: application/sdp\r\n", reply) != 200)
        return false;
    if (exchange("SETUP", url_ + track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", reply) != 200)
        return false;
    std::string session = header(reply, "Session");
    // Drops parameters: "1234;timeout=60" becomes "1234". Without a semicolon the whole value
    // stays.
    session_ = session.substr(0, session.find(';'));
    return !session_.empty();
}

// Gives microseconds until the complete reply, or -1 for any status but 200. It needs a successful
// open() first, as every method but OPTIONS names the session.
int64_t RequestProbe::round_trip(const char *method)
{
    std::string reply;
    bool in_session = std::string_view(method) != "OPTIONS";
    int64_t begun = mono_us();
    int status = exchange(method, url_, in_session ? "Session: " + session_ + "\r\n" : "", reply);
    return status == 200 ? mono_us() - begun : -1;
}

int RequestProbe::exchange(const char *method, const std::string &url, const std::string &headers, std::string &reply)
{
    char head[512];
    std::snprintf(head, sizeof head, "%s %s RTSP/1.0\r\nCSeq: %d\r\nUser-Agent: bench_rtsp_fanout\r\n", method,
                  url.c_str(), ++cseq_);
    std::string text = head + headers + "\r\n";
    if (send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return -1;
    for (;;) {
        std::size_t end = input_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string reply_head = input_.substr(0, end + 4);
            // An absent header yields an empty string, which atoi turns into a body of 0 bytes.
            std::size_t body = static_cast<std::size_t>(std::atoi(header(reply_head, "Content-Length").c_str()));
            // Waits for the body too, so that its remainder is not taken for the start of the next
            // reply.
            if (input_.size() >= end + 4 + body) {
                reply = input_.substr(0, end + 4 + body);
                input_.erase(0, end + 4 + body);
                return std::atoi(reply.c_str() + std::string_view("RTSP/1.0 ").size());
            }
        }
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, kReplyWaitMs) <= 0)
            return -1;
        char buffer[4096];
        ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return -1;
        input_.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace fanout

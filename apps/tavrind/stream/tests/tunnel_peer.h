// A client of RTSP tunnelled in HTTP through the web port, driven byte by byte: base64
// requests on the POST half, replies and interleaved media on the GET half.
#pragma once

#include "socket_support.h"

#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace interop {

inline std::string base64_text(const std::string &text)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size())
            v |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size())
            v |= static_cast<unsigned char>(text[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < text.size() ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < text.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

inline bool send_text(int fd, const std::string &text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

inline std::string rtsp_request(const std::string &method, const std::string &url, int cseq,
                                const std::string &headers = "")
{
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

// Reads a byte stream that mixes RTSP replies with interleaved '$' frames (media on the
// tunnel's GET half) until `count` replies have come; their status codes in order.
class ReplyReader {
public:
    explicit ReplyReader(int fd) : fd_(fd) {}

    std::vector<int> statuses(std::size_t count, int timeout_ms = 20000)
    {
        std::vector<int> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < count) {
            if (take_reply(out))
                continue;
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0 || !fill(left))
                break;
        }
        return out;
    }
    // Reads media for `ms` milliseconds; false once the server has closed.
    bool read_for(int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<int> ignored;
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            if (!fill(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count())))
                return !closed_;
            take_reply(ignored);
        }
        return true;
    }
    const std::string &last() const { return last_; }
    // Interleaved frames taken so far.
    int frames() const { return frames_; }

private:
    // Waits up to `wait_ms` for bytes; false when none came or the server closed.
    bool fill(int wait_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return false;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Drops the frames in front and takes one whole reply, if there is one.
    bool take_reply(std::vector<int> &out)
    {
        for (;;) {
            if (pending_.size() >= 4 && pending_[0] == '$') {
                std::size_t length = 4 + (static_cast<unsigned char>(pending_[2]) << 8 | static_cast<unsigned char>(pending_[3]));
                if (pending_.size() < length)
                    return false;
                pending_.erase(0, length);
                ++frames_;
                continue;
            }
            if (pending_.rfind("RTSP/1.0 ", 0) != 0)
                return false;
            std::size_t head = pending_.find("\r\n\r\n");
            if (head == std::string::npos)
                return false;
            std::size_t end = head + 4;
            std::size_t length_at = pending_.find("Content-Length: ");
            if (length_at != std::string::npos && length_at < head)
                end += std::stoul(pending_.substr(length_at + 16));
            if (pending_.size() < end)
                return false;
            last_ = pending_.substr(0, end);
            out.push_back(std::stoi(pending_.substr(9, 3)));
            pending_.erase(0, end);
            return true;
        }
    }

    int fd_;
    bool closed_ = false;
    int frames_ = 0;
    std::string pending_, last_;
};

// Both halves of one tunnel to `path` on the web port; `ready()` once the GET half is
// answered 200 and the POST half is open.
class TunnelClient {
public:
    TunnelClient(int web_port, const std::string &path, const std::string &cookie)
        : get_(testing_support::connect_tcp(web_port)), replies_(get_)
    {
        std::string answer;
        if (!send_text(get_, "GET " + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                 "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n") ||
            !testing_support::receive_until(get_, answer, "\r\n\r\n") || answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0)
            return;
        post_ = testing_support::connect_tcp(web_port);
        ready_ = send_text(post_, "POST " + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                      "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n");
    }
    ~TunnelClient()
    {
        close(get_);
        if (post_ >= 0)
            close(post_);
    }
    TunnelClient(const TunnelClient &) = delete;
    TunnelClient &operator=(const TunnelClient &) = delete;

    bool ready() const { return ready_; }
    int get_fd() const { return get_; }
    int post_fd() const { return post_; }
    ReplyReader &replies() { return replies_; }
    // Sends one request on the POST half; the status of its reply, -1 when none came.
    int ask(const std::string &request)
    {
        if (!send_text(post_, base64_text(request)))
            return -1;
        std::vector<int> got = replies_.statuses(1);
        return got.empty() ? -1 : got[0];
    }

private:
    int get_;
    int post_ = -1;
    bool ready_ = false;
    ReplyReader replies_;
};

} // namespace interop

// A scripted HTTP peer on 127.0.0.1 for the CGI client tests (real sockets): it accepts one
// connection after another, reads each request head and answers with what the script makes of it.
#pragma once

#include "md5.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_peer {

// The lower-case hexadecimal MD5 of a text, as Digest peers compute it.
inline std::string md5_hex(const std::string &text)
{
    // Thirty-two digits and the terminating zero.
    char out[33];
    return CMD5Func().HexDigest(out, text.data(), text.size());
}

struct Reply {
    std::string bytes;
    bool keep_open = false; // keep the connection until the client closes it
    bool silent = false;    // send nothing at all
};

// One thread serves the connections in turn, so a connection that is held open keeps later ones
// waiting in the listen queue. The script runs on that thread too: whatever it shares with the
// test needs its own locking, as mutex_ guards requests_ alone.
class ScriptedServer {
public:
    using Script = std::function<Reply(int index, const std::string &request)>;

    explicit ScriptedServer(Script script) : script_(std::move(script))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            ADD_FAILURE() << "loopback listener";
        port_ = ntohs(address.sin_port);
        // Started last, once the listener and port_ are set and every member is constructed, since
        // run() uses them at once.
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer()
    {
        // The flag has to come before the join, as run() ends only when wait_readable sees it. The
        // listener is closed after the join, while no thread polls it any more.
        stop_ = true;
        thread_.join();
        close(listener_);
    }

    int port() const { return port_; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }

private:
    bool wait_readable(int fd)
    {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms limit bounds how long a stop goes unnoticed. A hang-up also counts as
            // readable, and the recv that follows then reports it.
            if (poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }

    void run()
    {
        for (int index = 0; wait_readable(listener_); ++index) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::string head;
            char buffer[4096];
            // A head may arrive in pieces, so the blank line is searched for in all the text so
            // far. Body bytes that come in the same read stay in it.
            while (head.find("\r\n\r\n") == std::string::npos && wait_readable(fd)) {
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            {
                // Recorded before the reply goes out, so a client that has its answer finds its
                // request in requests().
                std::lock_guard<std::mutex> hold(mutex_);
                requests_.push_back(head);
            }
            Reply reply = script_(index, head);
            if (!reply.silent)
                send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
            // Further input is read and dropped until the client closes or the server stops.
            if (reply.keep_open || reply.silent)
                while (wait_readable(fd) && recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
            close(fd);
        }
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

} // namespace testing_peer

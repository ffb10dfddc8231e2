// Two connected TCP sockets on the loopback interface, for driving the dialogue's sends
// and reads in tests, natively and under Wine.
#pragma once

#include "socket.h"

#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

class LoopbackPair {
public:
    // A socket listening on a free loopback port.
    static vexa::net::NativeSocket listen_on_loopback(int &port)
    {
        vexa::net::Startup();
        auto listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_type length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        return static_cast<vexa::net::NativeSocket>(listener);
    }

    LoopbackPair()
    {
        int port = 0;
        auto listener = static_cast<decltype(socket(0, 0, 0))>(listen_on_loopback(port));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        auto client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
        auto server = accept(listener, nullptr, nullptr);
        close_native(static_cast<vexa::net::NativeSocket>(listener));
        near_ = static_cast<vexa::net::NativeSocket>(client);
        far_ = static_cast<vexa::net::NativeSocket>(server);
    }
    ~LoopbackPair()
    {
        close_native(near_);
        close_native(far_);
    }
    LoopbackPair(const LoopbackPair &) = delete;
    LoopbackPair &operator=(const LoopbackPair &) = delete;

    vexa::net::NativeSocket near_end() const { return near_; }
    // Hands the near end over to a new owner, who closes it.
    vexa::net::NativeSocket release_near()
    {
        vexa::net::NativeSocket released = near_;
        near_ = vexa::net::kNoSocket;
        return released;
    }
    // Writes `bytes` from the far end.
    bool send_far(const std::string &bytes)
    {
        for (std::size_t sent = 0; sent < bytes.size();) {
            long now = vexa::net::SendSome(far_, bytes.data() + sent, bytes.size() - sent);
            if (now <= 0)
                return false;
            sent += static_cast<std::size_t>(now);
        }
        return true;
    }
    // Closes the far end, so sends on the near end fail.
    void close_far()
    {
        close_native(far_);
        far_ = vexa::net::kNoSocket;
    }
    // Everything the near end has sent so far (waits for up to `expected` bytes).
    std::string received(std::size_t expected)
    {
        std::string text;
        char chunk[4096];
        while (text.size() < expected && vexa::net::WaitSocket(far_, true, false, 5000) > 0) {
            long got = vexa::net::ReceiveSome(far_, chunk, sizeof chunk);
            if (got <= 0)
                break;
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
#if defined(_WIN32)
    using socklen_type = int;
#else
    using socklen_type = socklen_t;
#endif
    static void close_native(vexa::net::NativeSocket s)
    {
        if (s != vexa::net::kNoSocket)
            vexa::net::CloseSocket(s);
    }
    vexa::net::NativeSocket near_ = vexa::net::kNoSocket;
    vexa::net::NativeSocket far_ = vexa::net::kNoSocket;
};

// A client record whose socket is one end of a real socketpair; the test is the peer.
#pragma once

#include "stream_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

struct ClientPeer {
    std::unique_ptr<ClientNode> client = std::make_unique<ClientNode>();
    int peer = -1;

    explicit ClientPeer(StreamInfo *info = nullptr, int buffer_bytes = 0)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        if (buffer_bytes > 0) {
            setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
            setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
        }
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        client->fd = fds[0];
        client->tInfo = info;
        peer = fds[1];
    }
    ~ClientPeer() { close(peer); } // the record closes its own end
    ClientPeer(const ClientPeer &) = delete;
    ClientPeer &operator=(const ClientPeer &) = delete;

    // Puts one read's worth of bytes into the request buffer, as the readers do.
    void put_request(std::string_view bytes)
    {
        std::size_t n = std::min<std::size_t>(bytes.size(), kRequestBufferSize - 1);
        std::memcpy(client->request, bytes.data(), n);
        client->request[n] = '\0';
        client->requestLength = static_cast<int>(n);
    }

    // Everything the peer can read until the socket has been quiet for `quiet_ms`.
    std::string read_available(int quiet_ms = 50) const
    {
        std::string out;
        char buf[65536];
        pollfd p{peer, POLLIN, 0};
        while (poll(&p, 1, quiet_ms) > 0) {
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // True when the client's side ended its output (the peer reads end of file).
    bool peer_sees_eof() const
    {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return false;
        char c;
        return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
};

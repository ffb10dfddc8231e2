/*
 * Finds the server's row for a loopback connection in the kernel's TCP table and tests whether its
 * receive queue is empty. It needs an IPv4 socket whose other end lives in the same network
 * namespace.
 */
#include "tcp_peer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>

namespace testing_support {

bool tcp_peer_has_read_all(int fd)
{
    sockaddr_in self{}, peer{};
    socklen_t length = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length) != 0)
        return false;
    length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return false;
    // /proc/net/tcp lists addresses as hex words in host order: "0100007F:1F90".
    auto text = [](const sockaddr_in &a) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
        return std::string(buf);
    };
    // Both ends have a row. The server's own row has the client's peer address as its local one,
    // hence the swap.
    const std::string server = text(peer), client = text(self);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local != server || remote != client)
            continue;
        // The field reads "tx:rx" in hex; the part after the colon counts bytes received but not
        // yet read.
        std::size_t colon = queues.find(':');
        return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
    }
    return false;
}

} // namespace testing_support

/*
 * Owns a UDP socket bound to loopback and sends one datagram to its own port, so that a wait on
 * the socket ends.
 */
#include "wake_socket.h"

#include "datagram.h"
#include "media_socket.h"

namespace vexa::net {

namespace {
constexpr std::uint32_t kLoopback = 0x7F000001;
}

WakeSocket::WakeSocket()
{
    Startup();
    SocketOptions options;
    options.tcp = false;
    options.bind = true;
    options.loopback = true; // no other host can end the waits
    socket_ = CreateSocket(options);
    port_ = socket_ == kNoSocket ? 0 : LocalPort(socket_);
    // Without its own port number Signal would have no destination, so the socket is given up.
    if (socket_ != kNoSocket && port_ == 0) {
        CloseSocket(socket_);
        socket_ = kNoSocket;
    }
}

WakeSocket::~WakeSocket()
{
    if (socket_ != kNoSocket)
        CloseSocket(socket_);
    Cleanup();
}

void WakeSocket::Signal()
{
    // Set before the datagram goes out, so a woken receiver already finds Signalled() true.
    signalled_.store(true);
    // One datagram is enough: it stays unread.
    if (socket_ != kNoSocket && !sent_.test_and_set()) {
        const char byte = 1;
        SendTo(socket_, &byte, 1, kLoopback, port_);
    }
}

} // namespace vexa::net

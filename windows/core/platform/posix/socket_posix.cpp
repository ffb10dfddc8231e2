/*
 * Wraps non-blocking BSD stream sockets so that callers see small result codes instead of errno.
 * The expected order is OpenStreamSocket, StartConnect, WaitSocket while the connect is pending,
 * then SendSome and ReceiveSome, going back to WaitSocket whenever they return kWouldBlock. The
 * functions keep no state of their own; the caller owns the descriptor until CloseSocket.
 */
#include "socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::net {

bool Startup() { return true; }

NativeSocket OpenStreamSocket()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kNoSocket;
    linger lingering{1, 5};
    int receive_buffer = 4096, send_buffer = 0, on = 1;
    // A timeval holds seconds and microseconds: 10 * 1000 us is 10 ms.
    timeval io_timeout{0, 10 * 1000};
    bool ok = setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering) == 0 &&
              setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) == 0 &&
              setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) == 0 &&
              setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
              fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 &&
              setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io_timeout, sizeof io_timeout) == 0 &&
              setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io_timeout, sizeof io_timeout) == 0;
    if (!ok) {
        close(fd);
        return kNoSocket;
    }
    return fd;
}

ConnectStart StartConnect(NativeSocket socket, std::uint32_t ipv4, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ipv4);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return ConnectStart::Connected;
    // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on, and its
    // end shows as writability.
    return errno == EINPROGRESS ? ConnectStart::Pending : ConnectStart::Failed;
}

int WaitSocket(NativeSocket socket, bool readable, bool writable, int milliseconds)
{
    // poll reports POLLERR and POLLHUP even when they were not asked for, so a result above 0 can
    // also mean a failed connection; the next send or receive tells.
    pollfd p{socket, static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0};
    int ready;
    do
        ready = poll(&p, 1, milliseconds);
    while (ready < 0 && errno == EINTR);
    return ready;
}

long SendSome(NativeSocket socket, const char *data, std::size_t size)
{
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed raises SIGPIPE, which by
    // default ends the process.
    ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<long>(sent);
    // An interrupted call moved no bytes, so it is reported like a full buffer and the caller
    // simply tries again.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock : -1;
}

long ReceiveSome(NativeSocket socket, char *data, std::size_t size)
{
    ssize_t got = recv(socket, data, size, 0);
    if (got >= 0)
        return static_cast<long>(got);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock : -1;
}

void ShutdownSend(NativeSocket socket) { shutdown(socket, SHUT_WR); }
void CloseSocket(NativeSocket socket) { close(socket); }

} // namespace vexa::net

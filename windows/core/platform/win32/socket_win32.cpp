/*
 * Wraps non-blocking Winsock stream sockets behind plain result codes. Startup has to succeed
 * before any socket is opened; then come OpenStreamSocket, StartConnect and, while that is
 * pending, WaitSocket. SendSome and ReceiveSome move what they can at once and return kWouldBlock
 * when the caller should wait first. Errors are read with WSAGetLastError straight after the
 * failing call, before another Winsock call can replace them.
 */
#include "socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace vexa::net {

bool Startup()
{
    WSADATA data;
    // Winsock counts successful starts, so each one needs its own WSACleanup.
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

NativeSocket OpenStreamSocket()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        return kNoSocket;
    linger lingering{1, 5};
    int receive_buffer = 4096, send_buffer = 0;
    BOOL on = TRUE;
    // Winsock takes these time-outs as a DWORD in milliseconds, not as a timeval.
    DWORD io_timeout = 10;
    u_long non_blocking = 1;
    // The && chain stops at the first failing call, and the half-configured socket is closed below
    // instead of being handed out.
    bool ok = setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&lingering), sizeof lingering) == 0 &&
              setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&receive_buffer),
                         sizeof receive_buffer) == 0 &&
              setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&send_buffer), sizeof send_buffer) ==
                  0 &&
              setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on), sizeof on) == 0 &&
              ioctlsocket(s, FIONBIO, &non_blocking) == 0 &&
              setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&io_timeout), sizeof io_timeout) ==
                  0 &&
              setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&io_timeout), sizeof io_timeout) ==
                  0;
    if (!ok) {
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<NativeSocket>(s);
}

ConnectStart StartConnect(NativeSocket socket, std::uint32_t ipv4, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ipv4);
    address.sin_port = htons(static_cast<u_short>(port));
    if (connect(static_cast<SOCKET>(socket), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return ConnectStart::Connected;
    // Winsock reports a connect in progress as WSAEWOULDBLOCK, not as WSAEINPROGRESS.
    return WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::Pending : ConnectStart::Failed;
}

int WaitSocket(NativeSocket socket, bool readable, bool writable, int milliseconds)
{
    fd_set read_set, write_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    if (readable)
        FD_SET(static_cast<SOCKET>(socket), &read_set);
    if (writable)
        FD_SET(static_cast<SOCKET>(socket), &write_set);
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    // Winsock ignores the first argument. The result counts entries over both sets, so one socket
    // that is both readable and writable gives 2: test for > 0, not for 1.
    int ready = select(0, &read_set, &write_set, nullptr, &wait);
    return ready == SOCKET_ERROR ? -1 : ready;
}

long SendSome(NativeSocket socket, const char *data, std::size_t size)
{
    int sent = send(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
    // A return of 0 passes through unchanged; from ReceiveSome it means that the peer has closed
    // its side.
    if (sent != SOCKET_ERROR)
        return sent;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

long ReceiveSome(NativeSocket socket, char *data, std::size_t size)
{
    int got = recv(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
    if (got != SOCKET_ERROR)
        return got;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

// Ends only the sending direction: data from the peer can still be received, and the handle still
// needs CloseSocket.
void ShutdownSend(NativeSocket socket) { shutdown(static_cast<SOCKET>(socket), SD_SEND); }
void CloseSocket(NativeSocket socket) { closesocket(static_cast<SOCKET>(socket)); }

} // namespace vexa::net

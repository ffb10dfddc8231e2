/*
 * Connects a socket within a time limit and closes one after draining it, using the platform's
 * socket calls.
 */
#include "media_socket.h"

#include "datagram.h"

namespace vexa::net {

int ConnectWithTimeout(NativeSocket socket, std::uint32_t ipv4, int port, NativeSocket wake)
{
    if (socket == kNoSocket)
        return 0;
    switch (StartConnect(socket, ipv4, port)) {
    case ConnectStart::Connected:
        return 1;
    case ConnectStart::Failed:
        return 0;
    case ConnectStart::Pending:
        break;
    }
    // Time-out, error and a wake (kWoken is negative) all count as not connected.
    if (WaitSocketOrWake(socket, true, true, 3000, wake) <= 0)
        return 0;
    // A refused connection also makes the socket ready, so only its pending error tells success
    // from failure.
    return PendingSocketError(socket) == 0 ? 1 : 0;
}

void CloseSocketGracefully(NativeSocket socket, bool graceful)
{
    if (socket == kNoSocket)
        return;
    if (graceful) {
        ShutdownSend(socket);
        char discard[1500];
        // Data left unread at the close can make TCP reset the connection, so it is read and
        // dropped first.
        while (ReceiveSome(socket, discard, sizeof discard) > 0) {
        }
    }
    CloseSocket(socket);
}

} // namespace vexa::net

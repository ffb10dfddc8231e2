/*
 * Holds one TCP socket from connecting through sending to draining. Connect sets the handle that
 * SendAll and Close then work on, and waits on the socket are bounded by the caller's waitMs.
 * Connect closes the old socket first, so one object can connect repeatedly.
 */
#include "camera_socket.h"

using namespace vexa::net;

bool CameraSocket::Connect(const Resolver &resolve, const CgiRequest &target, int waitMs)
{
    Close();
    std::optional<std::uint32_t> address = last_ipv4(resolve(target.host.substr(0, kCgiHostMax).c_str()));
    if (!address)
        return false;
    socket_ = OpenStreamSocket();
    if (socket_ == kNoSocket)
        return false;
    // A failure from here on leaves socket_ open until the next Close; CCgiClient::Exchange uses
    // IsOpen to tell this from having no socket at all.
    switch (StartConnect(socket_, *address, target.port)) {
    case ConnectStart::Connected: return true;
    case ConnectStart::Pending: return WaitSocket(socket_, true, true, waitMs) > 0;
    case ConnectStart::Failed: break;
    }
    return false;
}

bool CameraSocket::SendAll(const void *data, std::size_t size, int waitMs)
{
    if (socket_ == kNoSocket)
        return false;
    const char *bytes = static_cast<const char *>(data);
    std::size_t sent = 0;
    while (sent < size) {
        long n = SendSome(socket_, bytes + sent, size - sent);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n != kWouldBlock || WaitSocket(socket_, false, true, waitMs) <= 0)
            return false;
    }
    return true;
}

void CameraSocket::Close()
{
    if (socket_ == kNoSocket)
        return;
    // Closing TCP with unread data can reset the connection and lose bytes just sent, so the input
    // is drained first.
    ShutdownSend(socket_);
    char drop[1500];
    while (ReceiveSome(socket_, drop, sizeof drop) > 0) {
    }
    CloseSocket(socket_);
    socket_ = kNoSocket;
}

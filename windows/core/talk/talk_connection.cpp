#include "talk_connection.h"

#include "platform/system.h"
#include "sdk_log.h"
#include "talk_request.h"

#include <algorithm>

using namespace vexa::net;

TalkConnection::TalkConnection(Resolver resolve) : resolve_(std::move(resolve)) {}

void TalkConnection::Close()
{
    if (socket_ == kNoSocket)
        return;
    ShutdownSend(socket_);
    char drop[1500];
    while (ReceiveSome(socket_, drop, sizeof drop) > 0) {
    }
    CloseSocket(socket_);
    socket_ = kNoSocket;
}

bool TalkConnection::Connect(const CgiRequest &target)
{
    Close();
    std::optional<std::uint32_t> address = last_ipv4(resolve_(target.host.substr(0, kCgiHostMax).c_str()));
    if (!address)
        return false;
    socket_ = OpenStreamSocket();
    if (socket_ == kNoSocket)
        return false;
    switch (StartConnect(socket_, *address, target.port)) {
    case ConnectStart::Connected: return true;
    case ConnectStart::Pending: return WaitSocket(socket_, true, true, kWaitMs) > 0;
    case ConnectStart::Failed: break;
    }
    return false;
}

bool TalkConnection::Send(const std::uint8_t *data, std::size_t size)
{
    if (socket_ == kNoSocket)
        return false;
    std::size_t sent = 0;
    while (sent < size) {
        long n = SendSome(socket_, reinterpret_cast<const char *>(data) + sent, size - sent);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n != kWouldBlock || WaitSocket(socket_, false, true, kWaitMs) <= 0)
            return false;
    }
    return true;
}

bool TalkConnection::ReadAnswer()
{
    answer_.clear();
    if (WaitSocket(socket_, true, false, kWaitMs) <= 0)
        return false;
    char buffer[1024];
    for (;;) {
        long n = ReceiveSome(socket_, buffer, sizeof buffer);
        if (n > 0) {
            std::size_t keep = std::min(static_cast<std::size_t>(n), kTalkAnswerMax - answer_.size());
            answer_.append(buffer, keep);
        } else if (n == kWouldBlock) {
            return true;
        } else if (n == 0) {
            return !answer_.empty(); // the peer answered and closed, or closed at once
        } else {
            return false;
        }
    }
}

void TalkConnection::DropAnswer()
{
    char buffer[1024];
    while (socket_ != kNoSocket && ReceiveSome(socket_, buffer, sizeof buffer) > 0) {
    }
}

bool TalkConnection::Open(const CgiRequest &target, unsigned long clientNonce)
{
    std::string head = talk_post_head(target.host);
    if (!Connect(target) || !Send(reinterpret_cast<const std::uint8_t *>(head.data()), head.size()) || !ReadAnswer()) {
        Close();
        return false;
    }
    int status = http_status_code(answer_);
    if (status != 401) {
        if (status < 200 || status > 299)
            sdk_log(2, "CMicrophone::SendRequest(): %.*s", static_cast<int>(answer_.find('\r')), answer_.c_str());
        return true;
    }
    std::string withDigest = talk_post_head_with_digest(target.host, target, answer_, clientNonce);
    if (withDigest.empty() || !Connect(target) ||
        !Send(reinterpret_cast<const std::uint8_t *>(withDigest.data()), withDigest.size())) {
        Close();
        return false;
    }
    return true;
}

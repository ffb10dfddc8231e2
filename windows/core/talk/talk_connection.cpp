/*
 * Opens the talk-back POST and settles whether the camera takes it. Open sends a plain head and
 * waits for the answer; a 401 leads to a second connection whose head carries the Digest line.
 * answer_ keeps the first reply, from which the challenge is read.
 */
#include "talk_connection.h"

#include "sdk_log.h"
#include "system.h"
#include "talk_request.h"

#include <algorithm>

using namespace vexa::net;

bool TalkConnection::ReadAnswer()
{
    answer_.clear();
    if (WaitSocket(socket_.get(), true, false, kWaitMs) <= 0)
        return false;
    char buffer[1024];
    for (;;) {
        long n = ReceiveSome(socket_.get(), buffer, sizeof buffer);
        if (n > 0) {
            // Past the limit the loop still drains the socket but stores nothing: with 1000 bytes
            // held and 100 arriving, 23 are kept.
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
    while (socket_.IsOpen() && ReceiveSome(socket_.get(), buffer, sizeof buffer) > 0) {
    }
}

bool TalkConnection::Open(const CgiRequest &target, unsigned long clientNonce)
{
    std::string head = talk_post_head(target.host);
    if (!socket_.Connect(resolve_, target, kWaitMs) || !socket_.SendAll(head.data(), head.size(), kWaitMs) ||
        !ReadAnswer()) {
        Close();
        return false;
    }
    int status = http_status_code(answer_);
    if (status != 401) {
        if (status < 200 || status > 299)
            sdk_log(2, "CMicrophone::SendRequest(): %.*s", static_cast<int>(answer_.find('\r')), answer_.c_str());
        return true;
    }
    // The first POST announced a body that was never sent, so the repeated head needs a fresh
    // connection.
    std::string withDigest = talk_post_head_with_digest(target.host, target, answer_, clientNonce);
    if (withDigest.empty() || !socket_.Connect(resolve_, target, kWaitMs) ||
        !socket_.SendAll(withDigest.data(), withDigest.size(), kWaitMs)) {
        Close();
        return false;
    }
    return true;
}

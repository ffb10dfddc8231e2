// The talk-back POST connection: connects to the camera's web port, sends the endless POST
// head (answering one Digest challenge), then carries the encoded audio as its body. Every
// wait is bounded (connect and the answer 3 s, each block's send 3 s), so a worker that
// owns it can always stop.
#pragma once

#include "camera_socket.h"

#include <cstdint>
#include <string>

class TalkConnection {
public:
    static constexpr int kWaitMs = 3000;

    explicit TalkConnection(CameraSocket::Resolver resolve = vexa::net::ResolveHost) : resolve_(std::move(resolve)) {}

    // The POST to `target` (host, port, user, password, passwordIsHA1). Any answer but a
    // 401 counts as accepted; after a 401 the head goes again with the Digest line and
    // that answer is not read. false when nothing answers within 3 s, the peer closes
    // without a word, or the challenge cannot be answered.
    bool Open(const CgiRequest &target, unsigned long clientNonce);
    // The whole block; false on an error or a stalled peer.
    bool Send(const std::uint8_t *data, std::size_t size) { return socket_.SendAll(data, size, kWaitMs); }
    // Reads whatever the camera sent meanwhile without waiting, and drops it.
    void DropAnswer();
    void Close() { socket_.Close(); }

    const std::string &LastAnswer() const { return answer_; }

private:
    bool ReadAnswer();

    CameraSocket::Resolver resolve_;
    CameraSocket socket_;
    std::string answer_; // at most 1023 bytes; the rest of a longer answer is dropped
};

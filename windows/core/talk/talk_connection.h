// The talk-back POST connection: connects to the camera's web port, sends the endless POST
// head (answering one Digest challenge), then carries the encoded audio as its body. Every
// wait is bounded (connect and the answer 3 s, each block's send 3 s), so a worker that
// owns it can always stop.
#pragma once

#include "cgi_http.h"
#include "platform/socket.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TalkConnection {
public:
    using Resolver = std::function<std::vector<vexa::net::ResolvedAddress>(const char *host)>;
    static constexpr int kWaitMs = 3000;

    explicit TalkConnection(Resolver resolve = vexa::net::ResolveHost);
    ~TalkConnection() { Close(); }
    TalkConnection(const TalkConnection &) = delete;
    TalkConnection &operator=(const TalkConnection &) = delete;

    // The POST to `target` (host, port, user, password, passwordIsHA1). Any answer but a
    // 401 counts as accepted; after a 401 the head goes again with the Digest line and
    // that answer is not read. false when nothing answers within 3 s, the peer closes,
    // or the challenge cannot be answered.
    bool Open(const CgiRequest &target, unsigned long clientNonce);
    // The whole block, partial sends repeated; false on an error or a stalled peer.
    bool Send(const std::uint8_t *data, std::size_t size);
    // Reads whatever the camera sent meanwhile without waiting, and drops it.
    void DropAnswer();
    void Close();

    const std::string &LastAnswer() const { return answer_; }

private:
    bool Connect(const CgiRequest &target);
    bool ReadAnswer();

    Resolver resolve_;
    vexa::net::NativeSocket socket_ = vexa::net::kNoSocket;
    std::string answer_; // at most 1023 bytes; the rest of a longer answer is dropped
};

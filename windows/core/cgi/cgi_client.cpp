/*
 * Performs a GET over one or two separate connections. Get builds the text and hands it to
 * Exchange, which connects, sends and receives on a local CameraSocket whose destructor closes it.
 * A 401 leads to a second Exchange with the same text plus a Digest line. Calls share just the
 * resolver and the buffer size, which they do not modify.
 */
#include "cgi_client.h"

#include "camera_socket.h"
#include "system.h"

#include <algorithm>

#ifndef VEXA_CGI_CNONCE
#error "VEXA_CGI_CNONCE (32 lower-case hex digits) is set by the build"
#endif

const char *const kCgiClientNonce = VEXA_CGI_CNONCE;

namespace {

using namespace vexa::net;

// The signed difference survives the wrap of the 32-bit tick count: with a deadline of 0x10 and a
// clock at 0xFFFFFFF0, 32 ms are left. A deadline already passed gives a negative difference and
// so 0.
int remaining_ms(std::uint32_t deadline)
{
    return std::max(0, static_cast<int>(static_cast<std::int32_t>(deadline - vexa::tick_count_ms())));
}

// The whole text, however the system splits it, within the send wait.
bool send_all(NativeSocket socket, const std::string &text)
{
    // One deadline covers the whole text, unlike CameraSocket::SendAll, where the wait starts
    // afresh after progress.
    std::uint32_t deadline = vexa::tick_count_ms() + CCgiClient::kSendWaitMs;
    std::size_t sent = 0;
    while (sent < text.size()) {
        long n = SendSome(socket, text.data() + sent, text.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n == kWouldBlock || n == 0) {
            int left = remaining_ms(deadline);
            if (left == 0 || WaitSocket(socket, false, true, left) < 0)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads one answer: nothing within the first wait fails; then until the server closes,
// the answer is complete by its Content-Length, the buffer is full, or the time is up.
bool receive_answer(NativeSocket socket, std::size_t buffer_bytes, std::string &answer)
{
    answer.clear();
    if (WaitSocket(socket, true, false, CCgiClient::kFirstByteWaitMs) <= 0)
        return false;
    // The limit runs from the first readable data, so the connect and the first wait do not count
    // towards it.
    std::uint32_t deadline = vexa::tick_count_ms() + CCgiClient::kAnswerLimitMs;
    std::string buffer(buffer_bytes - 1, '\0');
    std::size_t size = 0;
    while (size < buffer.size()) {
        long n = ReceiveSome(socket, buffer.data() + size, buffer.size() - size);
        if (n > 0) {
            size += static_cast<std::size_t>(n);
            if (http_answer_complete(std::string_view(buffer.data(), size)))
                break;
        } else if (n == 0) {
            break;
        } else if (n == kWouldBlock) {
            int left = remaining_ms(deadline);
            // Running out of time is not an error here: what has arrived so far is returned,
            // possibly without its end.
            if (left == 0)
                break;
            if (WaitSocket(socket, true, false, left) < 0)
                return false;
        } else {
            return false;
        }
    }
    answer.assign(buffer.data(), size);
    return size > 0;
}

} // namespace

// The minimum of 2 leaves receive_answer, which gives up one byte, a buffer of at least one
// character.
CCgiClient::CCgiClient(Resolver resolve, std::size_t answerBufferBytes)
    : resolve_(std::move(resolve)), answerBufferBytes_(std::max<std::size_t>(answerBufferBytes, 2))
{
}

bool CCgiClient::Exchange(const CgiRequest &request, const std::string &text, std::string &answer) const
{
    CameraSocket socket;
    // Either readiness counts as connected; a failed connect shows as a failed send.
    if (!socket.Connect(resolve_, request, kConnectWaitMs) && !socket.IsOpen())
        return false;
    return send_all(socket.get(), text) && receive_answer(socket.get(), answerBufferBytes_, answer);
}

void CCgiClient::Get(CgiRequest request, std::string &answer) const
{
    answer.clear();
    std::string text = cgi_build_get_request(request);
    std::string first;
    if (!Exchange(request, text, first))
        return;
    // Any other status, even an error such as 404, goes to the caller as it came.
    if (http_status_code(first) != 401) {
        answer = std::move(first);
        return;
    }
    std::optional<DigestChallenge> challenge = cgi_read_challenge(first);
    if (!challenge)
        return;
    std::string authorised =
        cgi_with_authorization(text, cgi_digest_authorization(request, *challenge, kCgiClientNonce));
    std::string second;
    // After authorising, a status other than 200 leaves the answer empty, as cleared at the start.
    if (Exchange(request, authorised, second) && http_status_code(second) == 200)
        answer = std::move(second);
}

/*
 * Runs RTSP and its media over TCP in two ways: over a single connection, or tunnelled in HTTP
 * over a GET and a POST connection. Both receivers send on request_ and read from reply_, and
 * their Connect closes the old session, opens sockets, runs the RTSP dialogue, and on failure
 * closes again and returns 0. The wake socket is passed into connects and report sending so that
 * another thread can cut their waits short.
 */
#include "receiver_tcp.h"

#include "datagram.h"
#include "media_socket.h"

namespace {

using vexa::net::kNoSocket;
using vexa::net::NativeSocket;

constexpr int kSendWaitMs = 10000;

// Waits for room to send end when `wake` turns readable.
bool send_all(NativeSocket socket, const std::uint8_t *data, std::size_t size, NativeSocket wake)
{
    for (std::size_t sent = 0; sent < size;) {
        long now = vexa::net::SendSome(socket, reinterpret_cast<const char *>(data) + sent, size - sent);
        // Tested before the error check below, because kWouldBlock is itself negative (-2).
        if (now == vexa::net::kWouldBlock) {
            // The limit applies to each wait, not to the whole transfer; a time-out (0) counts as
            // a failure like an error.
            if (vexa::net::WaitSocketOrWake(socket, false, true, kSendWaitMs, wake) <= 0)
                return false;
            continue;
        }
        // A result of 0 would leave sent where it is and the loop without end, so it counts as a
        // failure.
        if (now <= 0)
            return false;
        sent += static_cast<std::size_t>(now);
    }
    return true;
}

NativeSocket open_connected(std::uint32_t ipv4, int port, bool bind, NativeSocket wake)
{
    vexa::net::SocketOptions options;
    options.bind = bind;
    NativeSocket socket = vexa::net::CreateSocket(options);
    if (socket == kNoSocket)
        return kNoSocket;
    if (vexa::net::ConnectWithTimeout(socket, ipv4, port, wake) == 0) {
        vexa::net::CloseSocketGracefully(socket, true);
        return kNoSocket;
    }
    return socket;
}

} // namespace

// ---- RTP interleaved in the RTSP connection ----

CReceiverTCP::CReceiverTCP() : CInterleavedReceiver(Rules{}), report_(vexa::tick_count_ms()) {}

CReceiverTCP::~CReceiverTCP() { Close(); }

void CReceiverTCP::Adopt(NativeSocket socket)
{
    Close();
    // One connection carries both directions, so both names hold the same handle.
    request_ = reply_ = socket;
}

int CReceiverTCP::Connect(std::uint32_t cameraIpv4, int cameraPort, CStreamReceiver &owner)
{
    Close();
    request_ = reply_ = open_connected(cameraIpv4, cameraPort, true, wake_.Socket());
    if (request_ == kNoSocket)
        return 0;
    if (!DescribeSetupPlay(true, owner)) {
        Close();
        return 0;
    }
    return 1;
}

void CReceiverTCP::Close()
{
    CInterleavedReceiver::Close();
    // The next connection may come from another source, so its SSRCs have to be learnt again
    // before reports go out.
    videoSourceKnown_ = audioSourceKnown_ = false;
}

bool CReceiverTCP::SendReports(int bytes)
{
    // RTCP travels on the channel after its RTP stream: with video on 0, its reports go out on 1.
    const int videoChannel = description.videoChannel + 1, audioChannel = description.audioChannel + 1;
    // A report must name the source it describes, so a stream is skipped until PacketSeen has
    // found its SSRC.
    if (videoSourceKnown_) {
        auto framed = report_.Framed(videoChannel, bytes, report_.ownVideoSsrc, videoSource_);
        if (!send_all(request_, framed.data(), framed.size(), wake_.Socket()))
            return false;
    }
    if (audioSourceKnown_) {
        auto framed = report_.Framed(audioChannel, bytes, report_.ownAudioSsrc, audioSource_);
        if (!send_all(request_, framed.data(), framed.size(), wake_.Socket()))
            return false;
    }
    return true;
}

void CReceiverTCP::PacketSeen(int isVideo, int length)
{
    bool &known = isVideo ? videoSourceKnown_ : audioSourceKnown_;
    // The first 4 bytes are the interleaving header ('$', channel, 16-bit length); the RTP packet
    // starts after it.
    if (!known)
        known = rtp_source_ssrc(buffer_.get() + 4, length, isVideo ? videoSource_ : audioSource_);
}

// ---- RTSP tunnelled in HTTP: replies and media on GET, requests on POST ----

CReceiverOverHttp::CReceiverOverHttp()
    : CInterleavedReceiver(Rules{.log = false, .waitBeforeEachRead = true, .closedIsQuiet = true})
{
}

CReceiverOverHttp::~CReceiverOverHttp() { Close(); }

void CReceiverOverHttp::Adopt(NativeSocket get, NativeSocket post)
{
    Close();
    reply_ = get;
    request_ = post;
}

int CReceiverOverHttp::Connect(std::uint32_t cameraIpv4, int cameraPort, CStreamReceiver &owner)
{
    Close();
    reply_ = open_connected(cameraIpv4, cameraPort, true, wake_.Socket());
    if (reply_ == kNoSocket)
        return 0;
    // The GET is sent and answered on the same connection, which then stays open for replies and
    // media.
    if (!Transact(reply_, reply_, kRtspTunnelGet)) {
        Close();
        return 0;
    }
    request_ = open_connected(cameraIpv4, cameraPort, false, wake_.Socket());
    // The order matters: RTSP requests travel in the body of the POST, so its header has to go out
    // before DescribeSetupPlay.
    if (request_ == kNoSocket || !dialogue.SendRequest(request_, kRtspTunnelPost, 0, 0) ||
        !DescribeSetupPlay(false, owner)) {
        Close();
        return 0;
    }
    return 1;
}

bool CReceiverOverHttp::SendKeepAlive()
{
    const char dollar = '$';
    // The result is not looked at: a full buffer or a broken connection does not make this call
    // report failure.
    vexa::net::SendSome(request_, &dollar, 1);
    return true;
}

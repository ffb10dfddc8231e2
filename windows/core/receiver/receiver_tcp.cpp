#include "receiver_tcp.h"

#include "datagram.h"
#include "media_socket.h"
#include "sdk_log.h"

namespace {

using vexa::net::kNoSocket;
using vexa::net::NativeSocket;

constexpr std::uint32_t kReadLimitMs = 10000; // a started read's limit
constexpr std::uint32_t kKeepAliveMs = 10000;

constexpr int kSendWaitMs = 10000;

// Waits for room to send end when `wake` turns readable.
bool send_all(NativeSocket socket, const std::uint8_t *data, std::size_t size, NativeSocket wake)
{
    for (std::size_t sent = 0; sent < size;) {
        long now = vexa::net::SendSome(socket, reinterpret_cast<const char *>(data) + sent, size - sent);
        if (now == vexa::net::kWouldBlock) {
            if (vexa::net::WaitSocketOrWake(socket, false, true, kSendWaitMs, wake) <= 0)
                return false;
            continue;
        }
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

CReceiverTCP::CReceiverTCP() : report_(vexa::tick_count_ms()) {}

CReceiverTCP::~CReceiverTCP() { Close(); }

void CReceiverTCP::Adopt(NativeSocket socket)
{
    Close();
    socket_ = socket;
}

int CReceiverTCP::Connect(std::uint32_t cameraIpv4, int cameraPort, CStreamReceiver &owner)
{
    Close();
    socket_ = open_connected(cameraIpv4, cameraPort, true, wake_.Socket());
    if (socket_ == kNoSocket)
        return 0;
    if (!DescribeSetupPlay(socket_, socket_, true, owner)) {
        Close();
        return 0;
    }
    return 1;
}

void CReceiverTCP::Close()
{
    if (connected_) {
        if (dialogue.network != nullptr)
            dialogue.SendRequest(socket_, kRtspTeardown, 0, 0);
        SendReports(kRtcpReportByeBytes);
        connected_ = 0;
    }
    vexa::net::CloseSocketGracefully(socket_, true);
    socket_ = kNoSocket;
    videoSourceKnown_ = audioSourceKnown_ = false;
    ResetBuffer();
    dialogue.Reset();
}

int CReceiverTCP::ReadReply(NativeSocket socket)
{
    (void)socket;
    return RecvData(capacity_ - buffered_, false);
}

int CReceiverTCP::RecvData(int count, bool fill)
{
    int ready = Wait(socket_, true, false, readWaitMs);
    if (ready <= 0)
        return Interrupted() ? -1 : 0;
    std::uint32_t start = tick();
    int arrived = 0;
    int last = 0;
    while (arrived < count) {
        long got = vexa::net::ReceiveSome(socket_, reinterpret_cast<char *>(buffer_.get() + buffered_),
                                          static_cast<std::size_t>(count - arrived));
        if (got == vexa::net::kWouldBlock) {
            if (Interrupted())
                return -1;
            if (tick() - start >= kReadLimitMs) {
                sdk_log(2, "CReceiverTCP::RecvData: Time Out");
                return -1;
            }
            vexa::sleep_ms(1);
            continue;
        }
        if (got == 0) {
            sdk_log(2, "CReceiverTCP::RecvData: Connection Break");
            return -1;
        }
        if (got < 0) {
            sdk_log(2, "CReceiverTCP::RecvData: Socket Error");
            return -1;
        }
        buffered_ += static_cast<int>(got);
        arrived += static_cast<int>(got);
        last = static_cast<int>(got);
        KeepNul();
        if (!fill)
            break;
    }
    return last;
}

bool CReceiverTCP::SendReports(int bytes)
{
    const int videoChannel = description.videoChannel + 1, audioChannel = description.audioChannel + 1;
    if (videoSourceKnown_) {
        auto framed = report_.Framed(videoChannel, bytes, report_.ownVideoSsrc, videoSource_);
        if (!send_all(socket_, framed.data(), framed.size(), wake_.Socket()))
            return false;
    }
    if (audioSourceKnown_) {
        auto framed = report_.Framed(audioChannel, bytes, report_.ownAudioSsrc, audioSource_);
        if (!send_all(socket_, framed.data(), framed.size(), wake_.Socket()))
            return false;
    }
    return true;
}

void CReceiverTCP::KeepAlive()
{
    std::uint32_t now = tick();
    if (now - lastReport_ < kKeepAliveMs && lastReport_ != 0)
        return;
    if (SendReports(kRtcpReportBytes))
        lastReport_ = now == 0 ? 1 : now;
}

void CReceiverTCP::PacketSeen(int isVideo, int length)
{
    bool &known = isVideo ? videoSourceKnown_ : audioSourceKnown_;
    if (!known)
        known = rtp_source_ssrc(buffer_.get() + 4, length, isVideo ? videoSource_ : audioSource_);
}

// ---- RTSP tunnelled in HTTP ----

CReceiverOverHttp::CReceiverOverHttp() { log_ = false; }

CReceiverOverHttp::~CReceiverOverHttp() { Close(); }

void CReceiverOverHttp::Adopt(NativeSocket get, NativeSocket post)
{
    Close();
    get_ = get;
    post_ = post;
}

int CReceiverOverHttp::Connect(std::uint32_t cameraIpv4, int cameraPort, CStreamReceiver &owner)
{
    Close();
    get_ = open_connected(cameraIpv4, cameraPort, true, wake_.Socket());
    if (get_ == kNoSocket)
        return 0;
    if (!Transact(get_, get_, kRtspTunnelGet)) {
        Close();
        return 0;
    }
    post_ = open_connected(cameraIpv4, cameraPort, false, wake_.Socket());
    if (post_ == kNoSocket || !dialogue.SendRequest(post_, kRtspTunnelPost, 0, 0) ||
        !DescribeSetupPlay(post_, get_, false, owner)) {
        Close();
        return 0;
    }
    return 1;
}

void CReceiverOverHttp::Close()
{
    if (connected_) {
        if (dialogue.network != nullptr)
            dialogue.SendRequest(post_, kRtspTeardown, 0, 0);
        connected_ = 0;
    }
    vexa::net::CloseSocketGracefully(post_, true);
    vexa::net::CloseSocketGracefully(get_, true);
    post_ = get_ = kNoSocket;
    ResetBuffer();
    dialogue.Reset();
}

int CReceiverOverHttp::ReadReply(NativeSocket socket)
{
    (void)socket;
    return ReadGet(capacity_ - buffered_, false);
}

int CReceiverOverHttp::RecvData(int count, bool fill) { return ReadGet(count, fill); }

int CReceiverOverHttp::ReadGet(int count, bool fill)
{
    std::uint32_t start = tick();
    int arrived = 0;
    int last = 0;
    bool wait = true;
    while (arrived < count) {
        if (wait && Wait(get_, true, false, readWaitMs) <= 0)
            return Interrupted() ? -1 : 0;
        long got = vexa::net::ReceiveSome(get_, reinterpret_cast<char *>(buffer_.get() + buffered_),
                                          static_cast<std::size_t>(count - arrived));
        if (got == vexa::net::kWouldBlock || got == 0) {
            // A quiet or closed GET connection is waited on until the read limit.
            if (Interrupted() || tick() - start >= kReadLimitMs)
                return -1;
            vexa::sleep_ms(1);
            wait = true;
            continue;
        }
        if (got < 0)
            return -1;
        buffered_ += static_cast<int>(got);
        arrived += static_cast<int>(got);
        last = static_cast<int>(got);
        KeepNul();
        if (!fill)
            break;
        wait = true;
    }
    return last;
}

void CReceiverOverHttp::KeepAlive()
{
    std::uint32_t now = tick();
    if (now - lastKeepAlive_ < kKeepAliveMs && lastKeepAlive_ != 0)
        return;
    // One "$" on the POST connection; the camera reads it as a keep-alive.
    const char dollar = '$';
    vexa::net::SendSome(post_, &dollar, 1);
    lastKeepAlive_ = now == 0 ? 1 : now;
}

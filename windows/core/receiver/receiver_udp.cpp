/*
 * Receives a camera's RTP on datagram sockets while the RTSP dialogue runs on a TCP socket beside
 * them. Connect sets the order: close what is left, open sockets, DESCRIBE, a SETUP for each
 * track, then PLAY, after which RecvPacket hands out one datagram at a time. Replies and datagrams
 * share buffer_, so a packet must be used before the next call overwrites it. The sender ports and
 * SSRCs learned from the first datagrams decide what is accepted later and which reports go back.
 */
#include "receiver_udp.h"

#include "datagram.h"
#include "media_socket.h"
#include "sdk_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

namespace {

using vexa::net::kNoSocket;
using vexa::net::NativeSocket;

constexpr std::uint32_t kKeepAliveMs = 10000;
constexpr int kPortAttempts = 3;
constexpr int kDrainBytes = 256;

// The run-time's generator, seeded with the time and mixed with the thread, so two handles
// starting together pick different ports.
int random_even_port()
{
    // The seed changes once a second, so two calls by one thread within the same second can give
    // the same port. The one-second pause between InitNetwork's attempts lets the seed move on.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    auto thread = static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    auto first = static_cast<std::uint32_t>(std::rand());
    auto second = static_cast<std::uint32_t>(std::rand());
    return MediaBasePort(first, second, thread);
}

NativeSocket open_media_socket(int port, bool rtp, const char *source, const char *group)
{
    vexa::net::SocketOptions options;
    options.tcp = false;
    options.bind = true;
    options.port = port;
    options.keep_blocking = rtp;
    options.multicast = group != nullptr;
    options.source = source;
    options.group = group;
    return vexa::net::CreateSocket(options);
}

} // namespace

// Clearing the lowest bit makes the port even, so RTP gets the even port of each pair and RTCP the
// odd one above it. With first 10, second 7 and thread 3, mixed is 22, the sum 22 + 7 + 4096 is
// 4125 and the result 4124, which gives ports 4124 to 4127.
int MediaBasePort(std::uint32_t first, std::uint32_t second, std::uint32_t thread)
{
    // 64-bit sums: Windows' long has 32 bits, where 4 * thread overflowed into negative
    // ports that went into the SETUP as "client_port=-19194--19193".
    std::uint64_t mixed = first + 4 * std::uint64_t{thread & 0x7FFFFFFF};
    std::uint64_t port = mixed % 50000 + second % 1000 + 4096;
    return static_cast<int>(port & ~std::uint64_t{1});
}

CReceiverUTP::CReceiverUTP(bool multicast) : CTransportReceiver(500000), report_(vexa::tick_count_ms()), multicast_(multicast)
{
    dialogue.multicast = multicast ? 1 : 0;
}

// Closing here, while the object is still a CReceiverUTP, lets the TEARDOWN and BYE go out through
// its own members; a base destructor could no longer reach this override.
CReceiverUTP::~CReceiverUTP() { Close(); }

void CReceiverUTP::CloseMediaSockets()
{
    for (NativeSocket &socket : media_) {
        if (socket != kNoSocket)
            vexa::net::CloseSocket(socket);
        socket = kNoSocket;
    }
}

int CReceiverUTP::InitNetwork()
{
    vexa::net::SocketOptions options;
    options.bind = true;
    rtsp_ = vexa::net::CreateSocket(options);
    if (rtsp_ == kNoSocket)
        return 0;
    lockedPort_[0] = lockedPort_[1] = -1;
    // Multicast ports come from the server, so OpenMulticast opens the media sockets later and
    // Connect checks afterwards that it happened.
    if (multicast_)
        return 1;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        if (attempt > 0 && !Pause(1000))
            break;
        int base = random_even_port();
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            localPorts_[i] = base + i;
            media_[i] = open_media_socket(base + i, i == kVideoRtp || i == kAudioRtp, nullptr, nullptr);
            // One failure spoils the whole attempt, because the four ports must be consecutive.
            // The sockets that did open are closed before the next base is tried.
            ok = ok && media_[i] != kNoSocket;
        }
        if (ok)
            return 1;
        sdk_log(2, "InitNetwork Fail: (%d, %d, %d, %d) : (%d, %d, %d, %d)", static_cast<int>(media_[0]),
                static_cast<int>(media_[1]), static_cast<int>(media_[2]), static_cast<int>(media_[3]), localPorts_[0],
                localPorts_[1], localPorts_[2], localPorts_[3]);
        CloseMediaSockets();
    }
    return 0;
}

int CReceiverUTP::Connect(std::uint32_t cameraIpv4, int cameraPort, CStreamReceiver &owner)
{
    Close();
    cameraIpv4_ = cameraIpv4;
    std::snprintf(host_, sizeof host_, "%s", owner.Host());
    if (!InitNetwork())
        return 0;
    // Passing the wake socket lets Interrupt end a connect that is still waiting.
    if (vexa::net::ConnectWithTimeout(rtsp_, cameraIpv4, cameraPort, wake_.Socket()) == 0) {
        vexa::net::CloseSocketGracefully(rtsp_, true);
        rtsp_ = kNoSocket;
        CloseMediaSockets();
        return 0;
    }
    // Each SETUP offers the ports of the track it sets up.
    bool audioFirst = dialogue.audioFirst == 1;
    // Adding 1 to an RTP index gives the RTCP index of the same media, so the order of the enum
    // matters here.
    int firstPair = audioFirst ? kAudioRtp : kVideoRtp, secondPair = audioFirst ? kVideoRtp : kAudioRtp;
    bool ok = Describe(rtsp_, rtsp_, true) &&
              Setup(rtsp_, rtsp_, kRtspSetupFirst, localPorts_[firstPair], localPorts_[firstPair + 1]) &&
              (description.audioCodec == SDK_CODEC_NO_AUDIO ||
               Setup(rtsp_, rtsp_, kRtspSetupSecond, localPorts_[secondPair], localPorts_[secondPair + 1]));
    if (ok && multicast_ && media_[kVideoRtp] == kNoSocket)
        ok = false; // the group was never joined
    if (ok) {
        // The frame buffer must know the codecs before PLAY starts the media.
        owner.SetHandSharkingData(description);
        ok = Transact(rtsp_, rtsp_, kRtspPlay);
    }
    // connected_ is still 0 here, so this Close sends neither TEARDOWN nor BYE.
    if (!ok) {
        Close();
        return 0;
    }
    buffered_ = 0;
    KeepNul();
    connected_ = 1;
    return 1;
}

// Joins the group on the server's port numbers with the camera's host text as the source. Either
// all four sockets are open on return or none is.
int CReceiverUTP::OpenMulticast(const char *group)
{
    CloseMediaSockets();
    for (int i = 0; i < 4; ++i) {
        localPorts_[i] = serverPorts[i];
        media_[i] = open_media_socket(localPorts_[i], i == kVideoRtp || i == kAudioRtp, host_, group);
        if (media_[i] == kNoSocket) {
            CloseMediaSockets();
            return 0;
        }
    }
    return 1;
}

void CReceiverUTP::Close()
{
    // The farewells need open sockets and the learned SSRCs, so they come before the closing and
    // clearing below.
    if (connected_) {
        if (dialogue.network != nullptr)
            dialogue.SendRequest(rtsp_, kRtspTeardown, 0, 0);
        SendReports(kRtcpReportByeBytes);
        connected_ = 0;
    }
    vexa::net::CloseSocketGracefully(rtsp_, true);
    rtsp_ = kNoSocket;
    CloseMediaSockets();
    videoSourceKnown_ = audioSourceKnown_ = false;
    buffered_ = 0;
    KeepNul();
    dialogue.Reset();
}

int CReceiverUTP::ReadReply(NativeSocket socket)
{
    if (Wait(socket, true, false, readWaitMs) <= 0)
        return -1;
    // Appends behind what is already buffered, so a reply that arrives in pieces can be parsed
    // again as a whole.
    long got = vexa::net::ReceiveSome(socket, reinterpret_cast<char *>(buffer_.get() + buffered_),
                                      static_cast<std::size_t>(capacity_ - buffered_));
    if (got <= 0)
        return -1;
    buffered_ += static_cast<int>(got);
    KeepNul();
    return static_cast<int>(got);
}

void CReceiverUTP::DrainControl()
{
    const NativeSocket control[3] = {rtsp_, media_[kVideoRtcp], media_[kAudioRtcp]};
    // The zero time-out makes this a poll: media reception isn't held up when no control message
    // is waiting.
    int ready = vexa::net::WaitAnyReadable(control, 3, 0);
    if (ready < 0)
        return;
    char discard[kDrainBytes];
    if (ready == 0) {
        vexa::net::ReceiveSome(rtsp_, discard, sizeof discard);
        return;
    }
    // The sender of a report is not trusted to name the camera: the address stays the
    // RTSP host's.
    std::uint32_t from = 0;
    int port = 0;
    vexa::net::ReceiveFrom(control[ready], discard, sizeof discard, from, port);
}

// Both forms come from the same filled report, cut to `bytes`. A failed video send returns before
// audio is tried.
bool CReceiverUTP::SendReports(int bytes)
{
    if (videoSourceKnown_) {
        auto report = report_.Fill(report_.ownVideoSsrc, videoSource_);
        if (vexa::net::SendTo(media_[kVideoRtcp], reinterpret_cast<const char *>(report.data()),
                              static_cast<std::size_t>(bytes), cameraIpv4_, serverPorts[1]) < 0)
            return false;
    }
    if (audioSourceKnown_) {
        auto report = report_.Fill(report_.ownAudioSsrc, audioSource_);
        if (vexa::net::SendTo(media_[kAudioRtcp], reinterpret_cast<const char *>(report.data()),
                              static_cast<std::size_t>(bytes), cameraIpv4_, serverPorts[3]) < 0)
            return false;
    }
    return true;
}

int CReceiverUTP::RecvPacket(int *isVideo, std::uint8_t **packet, int *length, int **buffered)
{
    DrainControl();
    std::uint32_t now = tick();
    // Unsigned subtraction survives the clock's wrap: from 0xFFFFFFF0 to 5 is 21 ms. Zero means no
    // report yet, so a clock reading of 0 is stored as 1. A failed send leaves the time unchanged
    // and is tried again on the next call; with no SSRC known there is nothing to send, and that
    // counts as success.
    if (lastReport_ == 0 || now - lastReport_ >= kKeepAliveMs) {
        if (SendReports(kRtcpReportBytes))
            lastReport_ = now == 0 ? 1 : now;
    }
    // The wake socket last: a readable one ends the wait as an error.
    const NativeSocket rtp[3] = {media_[kVideoRtp], media_[kAudioRtp], wake_.Socket()};
    for (;;) {
        if (Interrupted())
            return -1;
        int ready = vexa::net::WaitAnyReadable(rtp, 3, readWaitMs);
        if (ready < 0 || ready == 2)
            return -1;
        std::uint32_t from = 0;
        int port = 0;
        long got = vexa::net::ReceiveFrom(rtp[ready], reinterpret_cast<char *>(buffer_.get()),
                                          static_cast<std::size_t>(capacity_), from, port);
        if (got <= 0)
            return -1;
        // The index into rtp names the media: 0 is video, 1 is audio. lockedPort_ is ordered the
        // other way round, with audio at 0.
        int video = ready == 0 ? 1 : 0;
        // Only the camera's address counts, and after the first datagram of a media only
        // the port it came from.
        if (from != cameraIpv4_ || (lockedPort_[video] != -1 && lockedPort_[video] != port))
            continue;
        lockedPort_[video] = port;
        bool &known = video ? videoSourceKnown_ : audioSourceKnown_;
        // Tried again with each accepted datagram until an SSRC has been read; reports for this
        // media start only then.
        if (!known)
            known = rtp_source_ssrc(buffer_.get(), static_cast<int>(got), video ? videoSource_ : audioSource_);
        buffered_ = static_cast<int>(got);
        KeepNul();
        *isVideo = video;
        *packet = buffer_.get();
        *length = buffered_;
        *buffered = &buffered_;
        return 1;
    }
}

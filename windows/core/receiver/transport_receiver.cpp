/*
 * Holds the request and reply steps common to the transports, and the reading of RTP packets
 * framed by "$" in a byte stream. Dialogue and media use one buffer, with buffered_ counting its
 * valid bytes. For interleaved media, RecvPacket drops the packet handed out before, finds the
 * next "$" header, reads the missing bytes and hands out the payload in place. A packet pointer
 * therefore holds only until the next call.
 */
#include "transport_receiver.h"

#include "media_socket.h"
#include "sdk_log.h"
#include "system.h"

#include <cstring>
#include <string_view>

namespace {

constexpr int kSpareBytes = 16;
constexpr int kDescribeRetries = 4;
constexpr std::uint32_t kReadLimitMs = 10000; // a started read's limit
constexpr std::uint32_t kKeepAliveMs = 10000;

} // namespace

CTransportReceiver::CTransportReceiver(int capacity)
    : buffer_(new std::uint8_t[static_cast<std::size_t>(capacity) + kSpareBytes]()), capacity_(capacity)
{
}

// Replaces the allocation, so pointers into the old buffer become invalid. Only the buffered_
// valid bytes are carried over, and the buffer never shrinks.
void CTransportReceiver::Grow(int size)
{
    if (size <= capacity_)
        return;
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[static_cast<std::size_t>(size) + kSpareBytes]());
    std::memcpy(grown.get(), buffer_.get(), static_cast<std::size_t>(buffered_));
    buffer_ = std::move(grown);
    capacity_ = size;
    KeepNul();
}

int CTransportReceiver::Transact(vexa::net::NativeSocket request, vexa::net::NativeSocket reply, int type, int rtpPort,
                                 int rtcpPort)
{
    if (dialogue.SendRequest(request, type, rtpPort, rtcpPort) == 0)
        return 0;
    buffered_ = 0;
    KeepNul();
    // Makes at most five reads. A negative parse result asks for more, and the next ReadReply
    // appends to the bytes already there.
    for (int read = 0; read <= kDescribeRetries; ++read) {
        if (ReadReply(reply) <= 0)
            return 0;
        int parsed = dialogue.ParseReply(reinterpret_cast<char *>(buffer_.get()), &buffered_, type, *this);
        if (parsed >= 0)
            return parsed;
    }
    return 0;
}

// Unlike Transact, this reads once and expects the whole reply in that read.
int CTransportReceiver::Setup(vexa::net::NativeSocket request, vexa::net::NativeSocket reply, int type, int rtpPort,
                              int rtcpPort)
{
    if (dialogue.SendRequest(request, type, rtpPort, rtcpPort) == 0)
        return 0;
    buffered_ = 0;
    KeepNul();
    if (ReadReply(reply) <= 0)
        return 0;
    // The view points into buffer_ and stays usable after buffered_ is set to 0 below, since the
    // bytes themselves aren't touched.
    std::string_view text(reinterpret_cast<const char *>(buffer_.get()),
                          strnlen(reinterpret_cast<const char *>(buffer_.get()), static_cast<std::size_t>(buffered_)));
    sdk_log(1, "%.*s", static_cast<int>(text.size()), text.data());
    long status = RtspReplyStatus(text);
    buffered_ = 0;
    if (status == 200)
        return dialogue.ParseSetupReply(text, type == kRtspSetupFirst ? 1 : 2, *this);
    if (status == 401)
        return dialogue.ParseChallenge(text);
    return 0;
}

int CTransportReceiver::Describe(vexa::net::NativeSocket request, vexa::net::NativeSocket reply, bool digest)
{
    if (!Transact(request, reply, kRtspOptions) || !Transact(request, reply, kRtspDescribe))
        return 0;
    // A completed exchange doesn't prove that a description arrived, so `described` decides
    // whether the digest request is needed and what is returned.
    if (dialogue.described == 0 && digest && !Transact(request, reply, kRtspDescribeDigest))
        return 0;
    return dialogue.described != 0 ? 1 : 0;
}

CInterleavedReceiver::CInterleavedReceiver(Rules rules) : CTransportReceiver(2001), rules_(rules) {}

void CInterleavedReceiver::Close()
{
    // TEARDOWN and Goodbye still need the connection, so they precede the closing.
    if (connected_) {
        if (dialogue.network != nullptr)
            dialogue.SendRequest(request_, kRtspTeardown, 0, 0);
        Goodbye();
        connected_ = 0;
    }
    vexa::net::CloseSocketGracefully(request_, true);
    // Both names can stand for the same socket, which must be closed only once.
    if (reply_ != request_)
        vexa::net::CloseSocketGracefully(reply_, true);
    request_ = reply_ = vexa::net::kNoSocket;
    ResetBuffer();
    dialogue.Reset();
}

int CInterleavedReceiver::ReadReply(vexa::net::NativeSocket) { return RecvData(capacity_ - buffered_, false); }

// Appends up to `count` bytes; with `fill` it goes on until all have come, otherwise it stops
// after the first piece. The result is the size of the last piece, not the total, so callers test
// only its sign. A wait that times out gives 0 and keeps what has arrived; errors, interrupts and
// the read limit give -1.
int CInterleavedReceiver::RecvData(int count, bool fill)
{
    std::uint32_t start = tick();
    int arrived = 0;
    int last = 0;
    bool wait = true;
    while (arrived < count) {
        if (wait && Wait(reply_, true, false, readWaitMs) <= 0)
            return Interrupted() ? -1 : 0;
        // When the rules don't ask for a wait each time, later reads poll with 1 ms sleeps, and
        // the limit below, counted from the start of the call, ends them.
        wait = rules_.waitBeforeEachRead;
        long got = vexa::net::ReceiveSome(reply_, reinterpret_cast<char *>(buffer_.get() + buffered_),
                                          static_cast<std::size_t>(count - arrived));
        if (got == vexa::net::kWouldBlock || (got == 0 && rules_.closedIsQuiet)) {
            if (Interrupted())
                return -1;
            if (tick() - start >= kReadLimitMs) {
                if (rules_.log)
                    sdk_log(2, "CReceiverTCP::RecvData: Time Out");
                return -1;
            }
            vexa::sleep_ms(1);
            continue;
        }
        if (got <= 0) {
            if (rules_.log)
                sdk_log(2, got == 0 ? "CReceiverTCP::RecvData: Connection Break" : "CReceiverTCP::RecvData: Socket Error");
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

void CInterleavedReceiver::KeepAlive()
{
    std::uint32_t now = tick();
    // Zero means nothing sent yet. A failed send leaves the time as it was, so the next packet
    // call tries again.
    if (now - lastKeepAlive_ < kKeepAliveMs && lastKeepAlive_ != 0)
        return;
    if (SendKeepAlive())
        lastKeepAlive_ = now == 0 ? 1 : now;
}

void CInterleavedReceiver::ResetBuffer()
{
    buffered_ = 0;
    handedEnd_ = handedTotal_ = 0;
    KeepNul();
}

void CInterleavedReceiver::ConsumeHandedPacket()
{
    if (handedEnd_ == 0)
        return;
    // The frame buffer took the packet; what came after it in the same reads stays.
    int surplus = handedTotal_ - handedEnd_;
    if (surplus > buffered_)
        surplus = buffered_;
    if (surplus < 0)
        surplus = 0;
    std::memmove(buffer_.get(), buffer_.get() + handedEnd_, static_cast<std::size_t>(surplus));
    buffered_ = surplus;
    handedEnd_ = handedTotal_ = 0;
    KeepNul();
}

// Returns 1 only when the buffer starts with "$", holds the four header bytes and names a known
// channel. In the other cases fewer than four bytes remain, which makes GetNextFrameInfo read on.
int CInterleavedReceiver::SyncPattern()
{
    if (buffered_ <= 0)
        return 0;
    // The search stops at the first NUL, as a text search does: a packet on an unknown
    // channel is thus skipped a few bytes at a time.
    const std::uint8_t *start = buffer_.get();
    const std::uint8_t *dollar = nullptr;
    for (int i = 0; i < buffered_ && start[i] != 0; ++i)
        if (start[i] == '$') {
            dollar = start + i;
            break;
        }
    if (dollar == nullptr) {
        buffered_ = 0;
        KeepNul();
        return 0;
    }
    int offset = static_cast<int>(dollar - start);
    if (offset > 0) {
        std::memmove(buffer_.get(), dollar, static_cast<std::size_t>(buffered_ - offset));
        buffered_ -= offset;
        KeepNul();
    }
    if (buffered_ < 4) {
        if (rules_.log)
            sdk_log(2, "SyncPattern() Error 2");
        return 0;
    }
    // The channel byte is taken as signed, so 0xFF compares as -1. GetNextFrameInfo uses the same
    // cast and must stay in step.
    int channel = static_cast<std::int8_t>(buffer_[1]);
    if (channel == description.videoChannel || channel == description.audioChannel)
        return 1;
    if (rules_.log)
        sdk_log(2, "SyncPattern() Error 3");
    buffer_[0] = 0;
    buffered_ = 0;
    KeepNul();
    return 0;
}

int CInterleavedReceiver::GetNextFrameInfo(int *isVideo, int *needed, int *length)
{
    while (SyncPattern() == 0) {
        if (buffered_ < 4) {
            // Four more bytes may overshoot the header: 3 kept bytes become 7. The extra ones
            // count as payload or as the start of the next packet.
            int got = RecvData(4, true);
            if (got < 0)
                return -1;
            if (got == 0)
                return 0;
        }
    }
    int channel = static_cast<std::int8_t>(buffer_[1]);
    if (channel == description.videoChannel)
        *isVideo = 1;
    else if (channel == description.audioChannel)
        *isVideo = 0;
    else {
        if (rules_.log)
            sdk_log(2, "GetNextFrameInfo() Error");
        *needed = 0;
        return 0;
    }
    *length = (buffer_[2] << 8) | buffer_[3];
    // The big-endian length leaves out the header: bytes 0x05 0xA0 mean 1440, so 1444 in all. With
    // 1000 buffered, 444 are needed.
    int whole = *length + 4;
    if (buffered_ >= whole) {
        // The packet is all here; anything after it is the next one's start.
        *needed = 0;
        return 1;
    }
    *needed = whole - buffered_;
    // Must happen before RecvPacket reads the rest, which could otherwise run past the buffer.
    if (whole > capacity_)
        Grow(whole);
    return 1;
}

int CInterleavedReceiver::RecvPacket(int *isVideo, std::uint8_t **packet, int *length, int **buffered)
{
    // Comes first because the previous packet still occupies the front of the buffer.
    ConsumeHandedPacket();
    KeepAlive();
    int needed = 0;
    int result = GetNextFrameInfo(isVideo, &needed, length);
    if (result <= 0)
        return result;
    if (needed > 0) {
        int got = RecvData(needed, true);
        // On a time-out the partial packet stays buffered with no packet marked as handed out, so
        // the next call finds the same header and asks only for the remainder.
        if (got <= 0)
            return got;
    }
    PacketSeen(*isVideo, *length);
    *packet = buffer_.get() + 4;
    handedEnd_ = 4 + *length;
    handedTotal_ = buffered_;
    // Takes the header off the count, so the frame buffer sees the bytes from `*packet` onwards.
    buffered_ -= 4;
    *buffered = &buffered_;
    return 1;
}

int CInterleavedReceiver::DescribeSetupPlay(bool digest, CStreamReceiver &owner)
{
    bool ok = Describe(request_, reply_, digest) && Transact(request_, reply_, kRtspSetupFirst) &&
              (description.audioCodec == SDK_CODEC_NO_AUDIO || Setup(request_, reply_, kRtspSetupSecond));
    if (ok) {
        owner.SetHandSharkingData(description);
        ok = Transact(request_, reply_, kRtspPlay);
    }
    if (!ok)
        return 0;
    // The buffer isn't emptied here, so media bytes that ParseReply left behind the PLAY reply
    // remain for the first RecvPacket.
    KeepNul();
    connected_ = 1;
    return 1;
}

// What the three transport receivers share: the receive buffer (with a NUL kept after the
// buffered bytes, so replies read as text), the request-and-reply step of the RTSP
// dialogue and the SETUP step that also takes a challenge.
#pragma once

#include "stream_receiver.h"

#include <memory>

class CTransportReceiver : public CIReceiver {
public:
    explicit CTransportReceiver(int capacity);

    // Receive buffer: `capacity` usable bytes and room for a NUL (and spare).
    std::uint8_t *Buffer() { return buffer_.get(); }
    int Buffered() const { return buffered_; }
    int Capacity() const { return capacity_; }

protected:
    // Grows the buffer to hold `size` bytes, keeping the buffered ones.
    void Grow(int size);
    void KeepNul() { buffer_[buffered_] = 0; }

    // One read of a reply into the buffer after the buffered bytes: > 0 bytes read,
    // 0 nothing came in time, -1 error.
    virtual int ReadReply(vexa::net::NativeSocket socket) = 0;

    // Sends request `type` on `request` and reads its reply from `reply`; a DESCRIBE reply
    // that has not fully arrived gets up to four further reads. 1 accepted, 0 failed.
    int Transact(vexa::net::NativeSocket request, vexa::net::NativeSocket reply, int type, int rtpPort = 0,
                 int rtcpPort = 0);
    // A SETUP with one read: 200 parsed, 401 a challenge taken, no status line or any other
    // status fails. 1 / 0.
    int Setup(vexa::net::NativeSocket request, vexa::net::NativeSocket reply, int type, int rtpPort = 0,
              int rtcpPort = 0);
    // OPTIONS and DESCRIBE, and the Digest DESCRIBE when a challenge came instead of the
    // description (`digest` false: never).
    int Describe(vexa::net::NativeSocket request, vexa::net::NativeSocket reply, bool digest);

    std::unique_ptr<std::uint8_t[]> buffer_;
    int buffered_ = 0;
    int capacity_ = 0;
    int connected_ = 0;
};

// RTP interleaved in a TCP stream ("$", channel, 16-bit length, packet): the TCP receiver
// and the HTTP tunnel's. Requests go out on one connection and replies and media come in on
// another (the same one for TCP, POST and GET for the tunnel).
class CInterleavedReceiver : public CTransportReceiver {
public:
    // Where the two readers differ: the TCP receiver logs its faults; the tunnel's waits for
    // the GET connection before every read and waits on a closed one until the read limit.
    struct Rules {
        bool log = true;
        bool waitBeforeEachRead = false;
        bool closedIsQuiet = false;
    };
    explicit CInterleavedReceiver(Rules rules);

    // Brings a "$" with a known channel to the buffer's start: 1 found, 0 not (yet).
    int SyncPattern();
    // The next packet's media and length, and the bytes still `needed` for it: -1 error,
    // 0 nothing, 1 header known. Surplus bytes beyond the packet stay for the next call.
    int GetNextFrameInfo(int *isVideo, int *needed, int *length);
    int RecvPacket(int *isVideo, std::uint8_t **packet, int *length, int **buffered) override;
    // TEARDOWN (and the goodbye) when playing, both connections closed, buffer and dialogue
    // reset.
    void Close() override;

protected:
    // The dialogue of an interleaved session after its connection(s) are open: OPTIONS,
    // DESCRIBE (`digest` as for Describe), a SETUP per track, the description handed to
    // `owner`, PLAY; media that came with the PLAY reply stays buffered. 1 playing / 0.
    int DescribeSetupPlay(bool digest, CStreamReceiver &owner);
    int ReadReply(vexa::net::NativeSocket socket) override;
    // Reads media bytes from the reply connection after the buffered ones: up to `count`
    // (fill: until `count` came). > 0 bytes of the last read, 0 nothing came in time, -1 error.
    int RecvData(int count, bool fill);
    // Keep-alive, when one is due before the next packet.
    void KeepAlive();
    // Sends the transport's keep-alive; true when it counts as sent.
    virtual bool SendKeepAlive() = 0;
    // While playing, after the TEARDOWN went out: the transport's goodbye.
    virtual void Goodbye() {}
    // A packet of `length` bytes at buffer + 4 is about to be handed out.
    virtual void PacketSeen(int /*isVideo*/, int /*length*/) {}
    // Drops what a packet handed out last time left behind, keeping the surplus.
    void ConsumeHandedPacket();
    void ResetBuffer();

    vexa::net::NativeSocket request_ = vexa::net::kNoSocket;
    vexa::net::NativeSocket reply_ = vexa::net::kNoSocket;

private:
    const Rules rules_;
    std::uint32_t lastKeepAlive_ = 0;
    int handedEnd_ = 0;    // bytes of the packet handed out (header included)
    int handedTotal_ = 0;  // buffered bytes when it was handed out
};

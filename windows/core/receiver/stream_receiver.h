// The stream receiver of one SDK handle: picks the transport receiver (RTP interleaved in
// the RTSP connection, RTSP tunnelled in HTTP, or RTP over UDP unicast or multicast) from
// the handle's network record, lets it run the RTSP dialogue and receive RTP packets, and
// turns the packets into frames with its frame buffer.
//
// Life cycle as the connection worker drives it: Create, Connect (which starts with Close,
// so it also reconnects), GetFrame in a loop, Close on -1 and Connect again later; the
// receiver is destroyed through its virtual destructor after Close. All calls come from
// that one thread.
#pragma once

#include "frame_buffer.h"
#include "rtsp_dialogue.h"
#include "socket.h"
#include "stream_description.h"
#include "system.h"
#include "VexaSDK.h"
#include "wake_socket.h"

#include <cstdint>
#include <memory>

// What the connection worker needs of a receiver.
class SDK_IReceiver {
public:
    virtual ~SDK_IReceiver() = default;
    // 1 connected and playing, 0 failed.
    virtual int Connect() = 0;
    virtual void Close() = 0;
    // Copies the stream's configuration text (the H.264 parameter-set text or the MPEG-4
    // configuration text; empty when the stream has none) into `text` (1024 bytes
    // suffice). Always 1.
    virtual int GetConfigText(char *text) = 0;
    // -1 connection lost, 0 no frame yet, 1 a frame was completed and described in
    // `*frame` (its bytes stay valid until the next call).
    virtual int GetFrame(SDK_FrameInfo *frame) = 0;
    // 1 once the stream's description and its first media are known: a video frame was
    // completed and, when the stream has audio, an audio frame too.
    virtual int IsMediaInfoReady() = 0;
    // The stream's SDK_CodecType pair.
    virtual int GetCodecs(int *video, int *audio) = 0;
    // From any thread: a Connect or GetFrame in progress fails soon, and so does every
    // later one (the receiver is done). Close still follows on the owner's thread.
    virtual void Interrupt() = 0;
};

class CStreamReceiver;

// One transport: runs the RTSP dialogue on its sockets and hands out RTP packets.
class CIReceiver : public CReceiverState {
public:
    ~CIReceiver() override = default;
    // `camera`: the host-order IPv4 address and port to connect to; `owner` gives the
    // frame buffer and the host text. 1 connected and playing, 0 failed (all closed).
    virtual int Connect(std::uint32_t cameraIpv4, int cameraPort, CStreamReceiver &owner) = 0;
    virtual void Close() = 0;
    // -1 error, 0 nothing, 1 one RTP packet at `*packet` of `*length` bytes; `*buffered`
    // points at the receiver's buffered-byte count, which the frame buffer reduces by the
    // packet it consumes.
    virtual int RecvPacket(int *isVideo, std::uint8_t **packet, int *length, int **buffered) = 0;
    // From any thread: ends the waits of a Connect or RecvPacket in progress and of every
    // later one, which then fail.
    void Interrupt() { wake_.Signal(); }
    bool Interrupted() const { return wake_.Signalled(); }
    // The receiver's own description's codecs.
    virtual int GetCodecs(int *video, int *audio)
    {
        *video = description.videoCodec;
        *audio = description.audioCodec;
        return 1;
    }

    CHandSharkingCenter dialogue;
    // The millisecond clock of keep-alives and time-outs (replaced by tests).
    std::uint32_t (*tick)() = vexa::tick_count_ms;
    // How long a reply or the next media bytes are waited for (tests lengthen it).
    int readWaitMs = 10000;

protected:
    // WaitSocket that Interrupt ends: > 0 ready, 0 time-out, -1 error or interrupted.
    int Wait(vexa::net::NativeSocket socket, bool readable, bool writable, int milliseconds);
    // Pauses up to `milliseconds`; false when interrupted.
    bool Pause(int milliseconds);

    vexa::net::WakeSocket wake_;
};

class CStreamReceiver : public SDK_IReceiver {
public:
    // nullptr when the record asks for no known transport (transport outside 0..2 without
    // multicast). `network` must outlive the receiver; a multicast record gets transport 1.
    static std::unique_ptr<CStreamReceiver> Create(SDK_NetworkInfo *network);

    ~CStreamReceiver() override;
    CStreamReceiver(const CStreamReceiver &) = delete;
    CStreamReceiver &operator=(const CStreamReceiver &) = delete;

    int Connect() override;
    void Close() override;
    int GetConfigText(char *text) override;
    int GetFrame(SDK_FrameInfo *frame) override;
    int IsMediaInfoReady() override;
    int GetCodecs(int *video, int *audio) override;
    void Interrupt() override;

    // For the transport receivers.
    CFrameBuffer &FrameBuffer() { return frameBuffer_; }
    const char *Host() const { return host_; }
    // After the SETUP replies: sets up the frame buffer and keeps the description.
    void SetHandSharkingData(const StreamDescription &description);

    CIReceiver *Transport() { return transport_.get(); }

private:
    CStreamReceiver(SDK_NetworkInfo *network, std::unique_ptr<CIReceiver> transport);

    std::uint32_t cameraIpv4_ = 0;
    int cameraPort_ = 0;
    CFrameBuffer frameBuffer_;
    std::unique_ptr<CIReceiver> transport_;
    std::unique_ptr<StreamDescription> description_; // the copy for GetConfigText and GetCodecs
    char host_[32] = {};
};

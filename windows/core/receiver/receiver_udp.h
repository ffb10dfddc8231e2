// RTP over UDP, unicast or source-specific multicast: the RTSP dialogue on a TCP
// connection, the media on four datagram sockets (video RTP and RTCP, audio RTP and RTCP).
#pragma once

#include "rtcp_report.h"
#include "transport_receiver.h"

// The first of the four local media ports from two draws of the run-time's generator and
// the thread's hash: even, 4096..55094.
int MediaBasePort(std::uint32_t first, std::uint32_t second, std::uint32_t thread);

class CReceiverUTP : public CTransportReceiver {
public:
    explicit CReceiverUTP(bool multicast);
    ~CReceiverUTP() override;

    int Connect(std::uint32_t cameraIpv4, int cameraPort, CStreamReceiver &owner) override;
    void Close() override;
    int RecvPacket(int *isVideo, std::uint8_t **packet, int *length, int **buffered) override;
    int OpenMulticast(const char *group) override;

    // Opens the RTSP socket and, for unicast, the four media sockets on four consecutive
    // local ports starting at an even one. 1 / 0.
    int InitNetwork();

    // For tests: the camera's address (host order) the media must come from, and the
    // local ports of the four media sockets.
    void SetCamera(std::uint32_t ipv4) { cameraIpv4_ = ipv4; }
    const int *LocalPorts() const { return localPorts_; }
    void SetConnected() { connected_ = 1; }

private:
    enum { kVideoRtp, kVideoRtcp, kAudioRtp, kAudioRtcp };
    int ReadReply(vexa::net::NativeSocket socket) override;
    void CloseMediaSockets();
    // One waiting control message (RTSP, video RTCP or audio RTCP) read and dropped.
    void DrainControl();
    // The report of each media that has delivered a packet to the camera's RTCP ports.
    bool SendReports(int bytes);

    vexa::net::NativeSocket rtsp_ = vexa::net::kNoSocket;
    vexa::net::NativeSocket media_[4] = {vexa::net::kNoSocket, vexa::net::kNoSocket, vexa::net::kNoSocket,
                                         vexa::net::kNoSocket};
    int localPorts_[4] = {};
    std::uint32_t cameraIpv4_ = 0;
    std::uint32_t lastReport_ = 0;
    bool videoSourceKnown_ = false, audioSourceKnown_ = false;
    std::uint8_t videoSource_[4] = {}, audioSource_[4] = {};
    RtcpReport report_;
    bool multicast_ = false;
    char host_[32] = {};
    int lockedPort_[2] = {-1, -1}; // audio, video: the sender port of the first datagram
};

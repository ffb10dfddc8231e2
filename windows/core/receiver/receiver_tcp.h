// RTP interleaved in the RTSP connection (CReceiverTCP) and RTSP tunnelled in HTTP
// (CReceiverOverHttp: replies and media on a GET connection, requests Base64 on a POST one).
#pragma once

#include "rtcp_report.h"
#include "transport_receiver.h"

class CReceiverTCP : public CInterleavedReceiver {
public:
    CReceiverTCP();
    ~CReceiverTCP() override;

    int Connect(std::uint32_t cameraIpv4, int cameraPort, CStreamReceiver &owner) override;
    void Close() override;

    // Takes over a connected RTSP socket whose dialogue happened elsewhere (tests).
    void Adopt(vexa::net::NativeSocket socket);
    vexa::net::NativeSocket Socket() const { return request_; }

protected:
    // The receiver reports of each media, every keep-alive period.
    bool SendKeepAlive() override { return SendReports(kRtcpReportBytes); }
    // Their BYE form.
    void Goodbye() override { SendReports(kRtcpReportByeBytes); }
    void PacketSeen(int isVideo, int length) override;

private:
    // The report of each media that has delivered a packet, `bytes` 32 or 40, framed.
    bool SendReports(int bytes);

    bool videoSourceKnown_ = false, audioSourceKnown_ = false;
    std::uint8_t videoSource_[4] = {}, audioSource_[4] = {};
    RtcpReport report_;
};

class CReceiverOverHttp : public CInterleavedReceiver {
public:
    CReceiverOverHttp();
    ~CReceiverOverHttp() override;

    int Connect(std::uint32_t cameraIpv4, int cameraPort, CStreamReceiver &owner) override;

    // Takes over connected GET and POST sockets (tests).
    void Adopt(vexa::net::NativeSocket get, vexa::net::NativeSocket post);

protected:
    // One "$" on the POST connection; the camera reads it as a keep-alive.
    bool SendKeepAlive() override;
};

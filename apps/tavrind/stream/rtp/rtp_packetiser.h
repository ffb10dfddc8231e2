// What the payload formats' packetisers work with: the sender of one frame's packets to
// one client. A packetiser writes each packet's payload at payload() and hands it to
// send(); the sender adds the RTP header and gathers the packet for the client's UDP
// session (sent in batches of datagrams) or for its RTSP connection (interleaved).
#pragma once

#include "rtp_output.h"
#include "rtp_plan.h"
#include "udp.h"
#include "stream_types.h"

#include <cstdint>

// Builds and sends the packets of one frame for one client.
class FrameSender {
public:
    FrameSender(ClientNode *client, RtpSession *session, int track_index, int frame_length);

    bool tcp() const { return tcp_; }
    // Where the payload of the next packet is to be written.
    uint8_t *payload() { return packet_ + 4 + kRtpHeaderSize; }

    // Sends (or gathers) the packet whose payload lies at payload(). 0, kStreamWouldBlock
    // or -1.
    int send(int length, bool marker);
    // Sends the planned packets of `frame`: over UDP each datagram gathered from this
    // client's header and prefix and the frame's own slice, without a copy; over TCP
    // gathered as send() does. 0, kStreamWouldBlock or -1.
    int send_plan(const RtpPlan &plan, const uint8_t *frame);
    // Writes the gathered packets. 0, kStreamWouldBlock or -1.
    int flush();

private:
    ClientNode *client_;
    RtpSession *session_;
    bool tcp_;
    uint8_t channel_;
    int frameLength_;
    // One RTP packet, with room in front for the 4-byte interleave head.
    uint8_t packet_[kRtpPacketBufferSize];
    int flush_datagrams();
    int send_planned_datagrams(const RtpPlan &plan, const uint8_t *frame);

    int gathered_ = 0;
    uint8_t gather_[kInterleaveBufferSize];
    int batched_ = 0;               // UDP: the datagrams in gather_, back to back
    int sizes_[kUdpBatchMax];
};

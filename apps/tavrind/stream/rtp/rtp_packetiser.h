// The sender of one frame's planned packets to one client: the plan (rtp_plan.h) is shared
// by every viewer of the frame; the sender adds the client's RTP header to each packet and
// hands the packets to the client's UDP session (batches of datagrams, each gathered from
// header, prefix and slice) or to its RTSP connection (interleaved, as one chain of the
// same pieces behind each packet's '$' head).
#pragma once

#include "rtp_output.h"
#include "rtp_plan.h"
#include "stream_types.h"

#include <cstdint>

class FrameSender {
public:
    FrameSender(ClientNode *client, RtpSession *session, int track_index);

    bool tcp() const { return tcp_; }
    // Sends the planned packets of `frame`. 0, kStreamWouldBlock (the client's socket or
    // connection is full: it skips to the next key frame) or -1.
    int send_plan(const RtpPlan &plan, const uint8_t *frame);

private:
    int send_datagrams(const RtpPlan &plan, const uint8_t *frame);
    int send_interleaved(const RtpPlan &plan, const uint8_t *frame);

    ClientNode *client_;
    RtpSession *session_;
    bool tcp_;
    uint8_t channel_;
};

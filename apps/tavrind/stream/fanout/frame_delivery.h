// The hand-over of one frame of a live profile to one of its clients, on whichever thread
// sends to that client (its profile thread, or a send worker that owns it): under the
// client's lock, so that its requests, answered on the profile thread meanwhile, never
// cut into a frame; a frame the client cannot take, or that it misses because its sender
// fell behind, is counted as skipped for it and its profile, and the client then waits
// for the next key frame.
#pragma once

#include "stream_types.h"

#include <cstdint>
#include <memory>
#include <vector>

// One frame of a live profile as its senders see it. A frame handed to send workers owns
// its bytes and its track, so that the profile thread can read the next frame meanwhile.
struct DeliveryFrame {
    StreamFrame frame{};
    bool key = false;
    // Frames of the profile are numbered from 1: a client's sender sees from the number
    // which frames it missed.
    uint64_t number = 0;

    std::vector<uint8_t> bytes; // the frame's own copy (empty: `frame` points elsewhere)
    StreamTrack track{};        // the same for the frame's track
};

// A copy of `frame` (its bytes and track) that outlives the buffer it was read into.
std::shared_ptr<const DeliveryFrame> delivery_frame_copy(const DeliveryFrame &frame);

// Whether the client waits for a key frame (it has just joined, or it skipped frames).
// Its senders hand it a key frame before they go through their other clients, so that a
// joining viewer's first picture does not wait for the frame's whole fan-out.
bool waits_for_key_frame(ClientNode *client);

// Hands the frame to the client if it plays: 0 done (sent, skipped, or not playing),
// -1 the client's sending failed (its profile thread removes it: ClientNode::sendFailed
// is set and the thread woken).
int deliver_frame(ClientNode *client, const DeliveryFrame &frame);

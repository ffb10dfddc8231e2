// Send workers: the fan-out of one live profile over several cores.
//
// Ownership. The profile thread keeps everything but the frames: the client list, the
// requests (RTSP, interleaved RTCP, tunnels), the keep-alive, every removal. A worker owns
// a share of the profile's unicast viewers (UDP and TCP alike) only as far as sending
// frames goes: it hands each frame to each of its viewers (frame_delivery), which also
// takes that viewer's UDP RTCP and sends its sender reports. Everything a send and a
// request both touch in a client record (its RTP sessions, its connection's unsent tail,
// its play state) is touched only under the client's own lock (ClientNode::mutex): a reply
// goes out before or after a frame's packets, never inside one, and the profile thread
// waits for a client at most as long as one frame's send to that one client takes, never
// for a whole fan-out. The profile thread takes a client back from its worker (before
// removing it) through detach, which waits out a send to that client under way.
//
// Frames are read once by the profile thread, cut into packets once (rtp_output's shared
// plans) and handed to every worker as one shared copy. A worker still busy with earlier
// frames when its queue is full does not take the frame: its viewers count it as skipped
// and wait for the next key frame (frame_delivery's catch_up).
//
// How many: none while the profile has few viewers (it sends on its own thread); then one
// per kViewersPerWorker viewers, up to the cores the daemon may run on. Workers are added
// as viewers come; they all end when the profile's viewers fall to a few or it ends.
#pragma once

#include "frame_delivery.h"
#include "stream_types.h"

#include <memory>
#include <vector>

inline constexpr int kViewersPerWorker = 64;
// Frames a worker may have waiting behind the one it sends: a worker held up for about a
// quarter of a second (at 30 fps) catches up without its viewers losing a frame, as a
// profile thread that sends alone does; beyond, its viewers skip to the next key frame.
inline constexpr std::size_t kWorkerQueueDepth = 8;

// The cores this process may run on (its affinity mask; at least 1).
int send_worker_cores();
// The workers a profile with `viewers` unicast viewers wants on `cores` cores, given that
// it has `current` now: one per kViewersPerWorker viewers up to `cores`, but 0 (it sends
// on its own thread) when that makes fewer than two, or on one core. Workers are never
// fewer than `current` while the profile keeps kViewersPerWorker / 2 viewers or more.
int send_workers_wanted(int viewers, int cores, int current);
// For tests: every live profile gets `count` workers whatever its viewers (0: chosen from
// the cores and the viewers again).
void send_workers_force(int count);

struct SendWorker;

class SendWorkers {
public:
    explicit SendWorkers(int profile_index);
    ~SendWorkers(); // stops every worker; the clients must have been detached or freed
    SendWorkers(const SendWorkers &) = delete;
    SendWorkers &operator=(const SendWorkers &) = delete;

    int count() const { return static_cast<int>(workers_.size()); }
    // Adds workers up to `count`; with 0, takes every client back and ends the workers
    // once they have sent what they hold.
    void resize(int count, ClientNode *clients);
    // Gives the client to the worker with the fewest viewers (there must be one).
    void attach(ClientNode *client);
    // Takes the client back from its worker, if it has one; waits while the worker sends
    // to it. The caller holds no client's lock.
    static void detach(ClientNode *client);
    // Hands the frame to every worker that has room for it.
    void post(const std::shared_ptr<const DeliveryFrame> &frame);

private:
    void stop_all(ClientNode *clients);

    int profileIndex_;
    std::vector<std::unique_ptr<SendWorker>> workers_;
};

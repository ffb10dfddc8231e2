// A whole camera for the interoperability tests: the event daemon and web front end
// stand-ins and the real tavrind, under a temporary root with free ports, and the real
// RTSP clients (ffmpeg, GStreamer, VLC, tshark) run against it as child processes.
#pragma once

#include "socket_support.h"
#include "daemon_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace interop {

// The demo runs images 1 and 2 at 640x360; tests whose expectations or fixtures were made
// on them at 1280x720 (profiles "live2" and "mjpeg") ask for that size with this.
inline constexpr char kImages1And2At1280x720[] =
    "Image.I1.Appearance.Resolution=1280x720\nStreamProfile.S1.Codec.H264.Resolution=1280x720\n"
    "Image.I2.Appearance.Resolution=1280x720\nStreamProfile.S2.Codec.MJPEG.Resolution=1280x720\n";

struct ClientRun {
    int status = -1; // exit status; -1 when it had to be killed
    std::string output;
};

class Camera {
public:
    // `extra_config` is appended to the demo configuration; tavrind runs at `debug_level`.
    explicit Camera(const std::string &extra_config = "", int debug_level = 1);
    ~Camera();
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    bool started() const { return started_; }
    int rtsp_port() const { return rtsp_port_; }
    int web_port() const { return web_port_; }
    testing_support::DaemonProcess &tavrind() const { return *tavrind_; }
    // Stops the daemons; tavrind's exit status (-1 when it had to be killed or never ran).
    int stop();
    std::string url(const std::string &name, const std::string &credentials = "") const;
    std::string tunnel_url(const std::string &name) const; // through the web front end
    const std::string &root() const { return root_.path(); }
    // The profile-update socket of the web configuration.
    std::string update_socket() const { return root_.path() + "/tmp/profile_update.sck"; }
    std::string log() const;
    std::string web_log() const;
    // The last lines of tavrind's output, for failure messages.
    std::string log_tail(std::size_t bytes = 3000) const;

    // Runs a client to its end (killed after `limit`); output is stdout and stderr.
    ClientRun run(const std::string &program, const std::vector<std::string> &args,
                  std::chrono::seconds limit = std::chrono::seconds(60)) const;
    // Starts a client and leaves it running (killed with the returned record).
    std::unique_ptr<testing_support::DaemonProcess> start(const std::string &program,
                                                          const std::vector<std::string> &args,
                                                          const std::string &log_name) const;

private:
    testing_support::TempDir root_;
    int rtsp_port_ = 0;
    int web_port_ = 0;
    bool started_ = false;
    bool stopped_ = false;
    std::unique_ptr<testing_support::DaemonProcess> events_, tavrind_, web_;
};

using testing_support::free_tcp_port;
// An even UDP port P with P..P+3 free.
int free_udp_port_pair();
// Frames that ffmpeg's framecrc output lists.
int framecrc_frames(const std::string &output);
// The lines of an ffmpeg run listing frames (framecrc or framemd5, "-loglevel error") that
// are neither a listed frame nor the listing's header: what ffmpeg complained about.
std::string ffmpeg_complaints(const std::string &output);
// ffmpeg listed more than `frames` frames and complained about nothing (no decoding error,
// which "-xerror" would also have ended it on, and no failure of the stream). How ffmpeg
// then ended (its exit status, or killed at the run's limit) is not the camera's doing.
::testing::AssertionResult ffmpeg_decoded(const ClientRun &run, int frames);
bool program_exists(const std::string &program);
// gst-launch-1.0 took the pipeline to its end ("Got EOS") with no error before it. What the
// client does while it winds the pipeline down afterwards (rtspsrc's own shutdown may cancel
// the PAUSE or TEARDOWN it was sending, and gst-launch then exits 1, or hangs until the run's
// limit) is of its own making after the end, not of the stream, and is not judged.
bool played_to_the_end(const ClientRun &run);
// Buffers a "fakesink silent=false" took, as "gst-launch-1.0 -v" reports them.
int gst_sink_buffers(const std::string &output);
// The pipeline played to its end and its sinks took at least `buffers` buffers (a server
// ending the stream early also brings an EOS, with fewer).
::testing::AssertionResult gst_played(const ClientRun &run, int buffers);
// Moves this process into a network namespace of its own whose loopback device carries
// multicast (a route for 224.0.0.0/4), so camera and clients meet on a group without
// touching the host's network. Needs root. "" on success, else why it cannot.
std::string enter_multicast_namespace();
// Amplitude of the 1 kHz component and RMS of 8 kHz mono 16-bit little-endian samples.
std::pair<double, double> tone_of(const std::string &raw);

// ffmpeg decoding `url` over `transport` for `seconds`, every frame listed (framecrc),
// stopping at the first decode error.
std::vector<std::string> ffmpeg_args(const std::string &url, const std::string &transport, int seconds,
                                     const std::vector<std::string> &extra = {});

} // namespace interop

// Many RTSP viewers of one live stream in one thread, for the fan-out benchmark: each
// viewer runs OPTIONS, DESCRIBE, SETUP (UDP or interleaved TCP) and PLAY, then its RTP is
// received in one epoll loop, its frames reassembled and its first sender report kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fanout {

// Time of day and monotonic time in microseconds.
int64_t wall_us();
int64_t mono_us();

// Where the viewers reach the server and which local address their RTP sockets take, in
// network byte order: both the loopback address unless a benchmark sets them (to reach a
// server in another network namespace, say). Set before the first viewer is added.
void set_addresses(uint32_t server, uint32_t viewers);
uint32_t server_address();

// A descriptor that is closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The fields of an RTP packet that the benchmark uses.
struct RtpPacket {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    std::span<const uint8_t> payload;
};

// Parses an RTP packet (version 2, CSRCs, header extension and padding skipped).
std::optional<RtpPacket> parse_rtp(std::span<const uint8_t> data);

// A sender report's time: NTP time as Unix microseconds and the RTP time stamp.
struct SenderReport {
    int64_t unix_us = 0;
    uint32_t rtp = 0;
};

// The first sender report of an RTCP compound packet, if it holds one.
std::optional<SenderReport> parse_sender_report(std::span<const uint8_t> data);

// The time of day at which a frame with RTP time stamp `rtp` (90 kHz) was stamped,
// through the mapping that a sender report gives.
int64_t stamp_us(const SenderReport &report, uint32_t rtp);

// One frame as a viewer got it.
struct FrameRecord {
    uint32_t timestamp = 0;
    int64_t arrival_us = 0; // time of day at which its last packet was read
    bool whole = false;     // every packet, with the marker, in sequence
    bool key = false;       // holds an H.264 IDR slice or a sequence parameter set
    uint32_t bytes = 0;     // RTP payload received
    bool hashed = false;
    uint64_t hash = 0; // of its slice data, the same whatever the packetisation
};

// Reassembles the frames of one RTP stream by time stamp and marker bit. A frame is whole
// when its packets carry consecutive sequence numbers from the first packet after the
// previous marker through its own marker packet.
class FrameAssembler {
public:
    // `hash_frames`: how many first frames get their content hash (-1: all).
    explicit FrameAssembler(int hash_frames) : hash_frames_(hash_frames) {}

    // The sequence number that the first packet is to carry (from the PLAY reply).
    void expect_sequence(uint16_t sequence) { expected_ = sequence; }
    void add(const RtpPacket &packet, int64_t now_us);
    const std::vector<FrameRecord> &frames() const { return frames_; }

private:
    void finish(bool whole, int64_t now_us);

    int hash_frames_;
    std::optional<uint16_t> expected_;
    bool open_ = false;
    bool whole_ = false;
    uint16_t last_ = 0;
    FrameRecord current_;
    std::vector<FrameRecord> frames_;
};

enum class Transport { Udp, Tcp };
const char *transport_name(Transport transport);

enum class Phase { Waiting, Connecting, Options, Describe, Setup, Play, Playing, Failed, Closed };

struct Viewer {
    Transport transport = Transport::Udp;
    Phase phase = Phase::Waiting;
    int status = 0;               // the RTSP status of a refused request, 0 when none
    Phase failed_in = Phase::Waiting; // the phase in which it failed
    Fd rtsp, rtp, rtcp;
    int client_port = 0, server_rtcp_port = 0;
    int cseq = 0;
    std::string session;
    std::string input; // bytes read from the RTSP connection and not handled yet
    std::optional<SenderReport> report;
    FrameAssembler frames;
    int64_t last_keepalive_us = 0;
    int64_t connect_us = 0, playing_us = 0; // monotonic: connection opened, PLAY answered

    explicit Viewer(int hash_frames) : frames(hash_frames) {}
};

// All viewers, their sockets in one epoll set, and the pacing of their connections (the
// server's listen queue is short, so only a few connections are opened at a time).
class Receiver {
public:
    Receiver(std::string url, int rtsp_port);
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    bool ok() const { return epoll_.valid(); }
    // The video track's control, behind the URL in SETUP ("trackID=0" unless set).
    void set_track(std::string control) { track_ = "/" + std::move(control); }
    // Adds a viewer that connects as soon as the pacing allows; its index.
    int add(Transport transport, int hash_frames);
    Viewer &viewer(int index) { return *viewers_[static_cast<std::size_t>(index)]; }
    // Closes the viewer's sockets (the server sees its connection end) and forgets it.
    void drop(int index);
    // Runs the loop until `until_mono_us`, or earlier once `done()` holds.
    template <typename Done> void run(int64_t until_mono_us, Done done)
    {
        while (mono_us() < until_mono_us && !done())
            step(until_mono_us);
    }
    void run(int64_t until_mono_us)
    {
        run(until_mono_us, [] { return false; });
    }

private:
    void step(int64_t until_mono_us);
    void start_connections();
    void connect_viewer(Viewer &v, int index);
    void on_rtsp(Viewer &v, int index, uint32_t events);
    void on_udp(Viewer &v, bool rtcp);
    void handle_input(Viewer &v);
    void on_reply(Viewer &v, std::string_view head);
    void on_interleaved(Viewer &v, int channel, std::span<const uint8_t> data);
    void request(Viewer &v, const char *method, const std::string &url, const std::string &headers);
    void fail(Viewer &v, int status);
    void keep_alive();
    bool open_udp_pair(Viewer &v);

    std::string url_;
    std::string track_ = "/trackID=0";
    int rtsp_port_;
    Fd epoll_;
    std::vector<std::unique_ptr<Viewer>> viewers_;
    std::vector<int> waiting_; // indices of viewers not connected yet, in order
    std::size_t next_waiting_ = 0;
    std::vector<int> handshaking_; // indices of viewers between connect and PLAY reply
    int next_udp_port_;
    int64_t last_keepalive_scan_us_ = 0;
};

} // namespace fanout

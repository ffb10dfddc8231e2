// The fan-out benchmark's viewers: RTSP handshake, RTP and RTCP reception, frame reassembly.
#include "fanout_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fanout {

namespace {

constexpr uint32_t kRtcpSenderReport = 200;
constexpr uint32_t kRtcpReceiverReport = 201;
// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr int64_t kNtpUnixOffset = 2208988800LL;
constexpr int kRtpClock = 90000;
// Connections that the server has not answered yet (its listen queue holds 5), and
// viewers in the middle of their handshake, at any one time.
constexpr int kOpeningLimit = 4;
constexpr int kHandshakeLimit = 48;
// UDP viewers send a receiver report this often: the server drops a UDP viewer that
// has sent neither a request nor RTCP for a minute.
constexpr int64_t kKeepaliveUs = 5'000'000;
// Receive buffer of each RTP socket: room for a key frame while the loop serves others.
constexpr int kUdpReceiveBuffer = 1 << 20;
// Client port pairs are taken from here on, below the system's ephemeral ports and
// apart from the server's RTP port range.
constexpr int kFirstClientPort = 10000;
// The first port of the last pair, whose RTCP port is 19999. Steps of two from 10000 give 5000
// pairs.
constexpr int kLastClientPort = 19998;

// Epoll data: the viewer's index and which of its sockets.
enum Socket : uint64_t { kRtsp = 0, kRtp = 1, kRtcp = 2 };
// The low two bits hold the socket and the rest the index: viewer 5's RTCP socket gives 5 * 4 + 2
// = 22. step() takes it apart again.
uint64_t tag(int index, Socket socket) { return (static_cast<uint64_t>(index) << 2) | socket; }

// Network byte order. The caller must have checked that the bytes are there.
uint32_t get16(const uint8_t *p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) { return get16(p) << 16 | get16(p + 2); }

// FNV-1a, continued from the hash passed in, so the result depends on the byte order but not on
// how the bytes were split into calls.
void fnv(uint64_t &hash, std::span<const uint8_t> bytes)
{
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ULL;
    }
}

// Adds the slice data of an H.264 payload (single NAL unit or FU-A fragment) to the
// hash; parameter sets are left out, since a server may send them to some viewers only.
void hash_payload(uint64_t &hash, std::span<const uint8_t> payload)
{
    if (payload.empty())
        return;
    // Types 1 and 5 are the slices of non-IDR and IDR pictures.
    auto slice = [](unsigned type) { return type == 1 || type == 5; };
    unsigned type = payload[0] & 0x1f;
    if (type >= 1 && type <= 23) {
        if (slice(type))
            fnv(hash, payload);
    } else if (type == 28 && payload.size() >= 2) {
        unsigned inner = payload[1] & 0x1f;
        if (!slice(inner))
            return;
        // The start bit marks the first fragment. The NAL header that FU-A took apart is put
        // together again, e.g. 0x7c 0x85 gives 0x60 | 5 = 0x65, so a fragmented unit hashes the
        // same as one sent whole.
        if (payload[1] & 0x80) {
            const uint8_t header = static_cast<uint8_t>((payload[0] & 0xe0) | inner);
            fnv(hash, std::span(&header, 1));
        }
        fnv(hash, payload.subspan(2));
    }
}

// The value of header `name` in an RTSP reply head ("" when absent).
std::string_view header_value(std::string_view head, std::string_view name)
{
    std::size_t pos = 0;
    // The search begins behind the first line break, which skips the status line.
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        // The last line has no line break, because the head is cut before the blank line. The
        // length then becomes huge and substr() limits it to what is left.
        std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            return value;
        }
    }
    return {};
}

// The number behind `key` in `text` (e.g. "server_port="), or -1.
long number_after(std::string_view text, std::string_view key)
{
    // Takes the first match anywhere in the text, and case matters. A key with no digits behind it
    // gives 0, not -1.
    std::size_t at = text.find(key);
    if (at == std::string_view::npos)
        return -1;
    // strtol needs a terminated string, hence the short copy. It stops at the first non-digit, so
    // "5000-5001" gives 5000.
    std::string digits(text.substr(at + key.size(), 12));
    return std::strtol(digits.c_str(), nullptr, 10);
}

// Both addresses are in network byte order and shared by all receivers in the process.
uint32_t g_server_address = htonl(INADDR_LOOPBACK);
uint32_t g_viewer_address = htonl(INADDR_LOOPBACK);

bool bind_udp(Fd &fd, int port)
{
    fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = g_viewer_address;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // On failure the descriptor is left empty, so the caller can go straight on to the next port.
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        fd.reset();
        return false;
    }
    return true;
}

} // namespace

// Call it before adding viewers: sockets already bound or connected keep their old addresses,
// while keep_alive() reads the server address anew at each send.
void set_addresses(uint32_t server, uint32_t viewers)
{
    g_server_address = server;
    g_viewer_address = viewers;
}

uint32_t server_address() { return g_server_address; }

// Unix time, on the same scale as sender reports and the kernel's packet stamps, so arrivals can
// be set against them.
int64_t wall_us()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// For intervals and deadlines, which must not jump when the system time is set.
int64_t mono_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int Fd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closing a socket's last descriptor also removes it from the epoll set, which is why drop() and
// fail() need no EPOLL_CTL_DEL.
void Fd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

// The payload in the result points into `data`, so it must be used before the buffer is filled
// again.
std::optional<RtpPacket> parse_rtp(std::span<const uint8_t> data)
{
    if (data.size() < 12 || (data[0] >> 6) != 2)
        return std::nullopt;
    // Twelve fixed bytes plus four for each contributing source. An extension adds its own
    // four-byte head and the number of words given there: no sources and a one-word extension make
    // 12 + 4 + 4 = 20.
    std::size_t header = 12 + 4 * static_cast<std::size_t>(data[0] & 0x0f);
    if (data[0] & 0x10) {
        if (data.size() < header + 4)
            return std::nullopt;
        header += 4 + 4 * static_cast<std::size_t>(get16(data.data() + header + 2));
    }
    std::size_t end = data.size();
    // The last byte of a padded packet counts the padding, itself included. The limit keeps `end`
    // from going below zero, and the check after it rejects a header that runs past the end.
    if (data[0] & 0x20)
        end -= std::min<std::size_t>(end, data[end - 1]);
    if (header > end)
        return std::nullopt;
    RtpPacket packet;
    packet.marker = (data[1] & 0x80) != 0;
    packet.sequence = static_cast<uint16_t>(get16(data.data() + 2));
    packet.timestamp = get32(data.data() + 4);
    packet.payload = data.subspan(header, end - header);
    return packet;
}

std::optional<SenderReport> parse_sender_report(std::span<const uint8_t> data)
{
    std::size_t pos = 0;
    // RTCP packets come stacked in one datagram, so the loop walks them until it meets a sender
    // report. One bad length or version rejects the rest.
    while (pos + 4 <= data.size()) {
        const uint8_t *p = data.data() + pos;
        // The length field counts 32-bit words less one: 6 means 28 bytes, the size of a sender
        // report without report blocks. The result is at least 4, so the walk always advances.
        std::size_t length = 4 * (get16(p + 2) + 1);
        if ((p[0] >> 6) != 2 || pos + length > data.size())
            return std::nullopt;
        if (p[1] == kRtcpSenderReport && length >= 28) {
            int64_t seconds = static_cast<int64_t>(get32(p + 8)) - kNtpUnixOffset;
            // The fraction is in units of 1/2^32 second, so 0x80000000 becomes 500000. The product
            // needs 64 bits.
            int64_t micros = static_cast<int64_t>((static_cast<uint64_t>(get32(p + 12)) * 1'000'000) >> 32);
            return SenderReport{seconds * 1'000'000 + micros, get32(p + 16)};
        }
        pos += length;
    }
    return std::nullopt;
}

int64_t stamp_us(const SenderReport &report, uint32_t rtp)
{
    // The signed difference survives the wrap of the 32-bit timestamp: 0x00000010 against a report
    // at 0xfffffff0 is +32 ticks, or 355 us. It holds for about 6.6 hours either side of the
    // report.
    auto ticks = static_cast<int32_t>(rtp - report.rtp);
    return report.unix_us + static_cast<int64_t>(ticks) * 1'000'000 / kRtpClock;
}

// Packets with one timestamp make one frame, closed by the marker or by the next timestamp.
// `now_us` matters only on a packet that closes a frame; the callers here pass 0 for packets
// without a marker, so a frame cut short may carry arrival 0.
void FrameAssembler::add(const RtpPacket &packet, int64_t now_us)
{
    if (open_ && packet.timestamp != current_.timestamp)
        finish(false, now_us); // its marker packet never came
    if (!open_) {
        open_ = true;
        current_ = FrameRecord{};
        current_.timestamp = packet.timestamp;
        // A negative limit hashes every frame; otherwise only the first `hash_frames_` frames are
        // hashed, broken ones counting too.
        current_.hashed = hash_frames_ < 0 || static_cast<int>(frames_.size()) < hash_frames_;
        current_.hash = 0xcbf29ce484222325ULL;
        // Without a known sequence number the first packet is taken as the frame's start. After a
        // lost marker `expected_` is still the old one, so the next frame counts as broken too:
        // the gap may have swallowed its beginning.
        whole_ = !expected_ || packet.sequence == *expected_;
    } else if (packet.sequence != static_cast<uint16_t>(last_ + 1)) {
        whole_ = false;
    }
    last_ = packet.sequence;
    current_.bytes += static_cast<uint32_t>(packet.payload.size());
    if (!packet.payload.empty()) {
        int type = packet.payload[0] & 0x1f;
        if (type == 28 && packet.payload.size() > 1)
            type = packet.payload[1] & 0x1f; // FU-A: the fragmented unit's type
        // An IDR slice or a sequence parameter set marks a key frame.
        current_.key = current_.key || type == 5 || type == 7;
    }
    // Hashing stops at the first gap, and finish() then clears `hashed`, so a partial hash is not
    // taken for a real one.
    if (current_.hashed && whole_)
        hash_payload(current_.hash, packet.payload);
    if (packet.marker) {
        finish(whole_, now_us);
        // The cast wraps 65535 to 0, as the sequence numbers do.
        expected_ = static_cast<uint16_t>(packet.sequence + 1);
    }
}

void FrameAssembler::finish(bool whole, int64_t now_us)
{
    current_.whole = whole;
    current_.arrival_us = now_us;
    current_.hashed = current_.hashed && whole;
    frames_.push_back(current_);
    open_ = false;
}

const char *transport_name(Transport transport) { return transport == Transport::Udp ? "UDP" : "TCP"; }

Receiver::Receiver(std::string url, int rtsp_port)
    : url_(std::move(url)), rtsp_port_(rtsp_port), epoll_(epoll_create1(EPOLL_CLOEXEC)),
      next_udp_port_(kFirstClientPort)
{
}

Receiver::~Receiver() = default;

// The index stays valid, since viewers are not removed from the list, only closed. The connection
// may start within this call or wait for a free slot.
int Receiver::add(Transport transport, int hash_frames)
{
    auto v = std::make_unique<Viewer>(hash_frames);
    v->transport = transport;
    viewers_.push_back(std::move(v));
    int index = static_cast<int>(viewers_.size()) - 1;
    waiting_.push_back(index);
    start_connections();
    return index;
}

// Closes the sockets but keeps the entry with its recorded frames. A failed viewer stays Failed,
// so the phase and status of its failure are not lost.
void Receiver::drop(int index)
{
    Viewer &v = viewer(index);
    v.rtsp.reset();
    v.rtp.reset();
    v.rtcp.reset();
    if (v.phase != Phase::Failed)
        v.phase = Phase::Closed;
}

// One round of the event loop, to be called again and again. It waits 20 ms at most, even with a
// later deadline, so that waiting viewers and keepalives get their turn without traffic.
void Receiver::step(int64_t until_mono_us)
{
    epoll_event events[256];
    int64_t left_ms = (until_mono_us - mono_us()) / 1000;
    int timeout = static_cast<int>(std::clamp<int64_t>(left_ms, 0, 20));
    int n = epoll_wait(epoll_.get(), events, 256, timeout);
    for (int k = 0; k < n; ++k) {
        int index = static_cast<int>(events[k].data.u64 >> 2);
        auto socket = static_cast<Socket>(events[k].data.u64 & 3);
        Viewer &v = viewer(index);
        // An earlier event of the same batch may have closed this viewer's sockets.
        if (v.phase == Phase::Closed || v.phase == Phase::Failed)
            continue;
        if (socket == kRtsp)
            on_rtsp(v, index, events[k].events);
        else
            on_udp(v, socket == kRtcp);
    }
    // Runs after the events, because replies handled above free places for waiting viewers.
    start_connections();
    keep_alive();
}

void Receiver::start_connections()
{
    std::erase_if(handshaking_, [this](int index) {
        Phase p = viewer(index).phase;
        // Relies on the order in which the phases are declared: whatever lies outside Connecting
        // to Play is no longer in its handshake.
        return p < Phase::Connecting || p > Phase::Play;
    });
    // A viewer counts as opening until its OPTIONS is answered.
    auto opening = std::count_if(handshaking_.begin(), handshaking_.end(), [this](int index) {
        Phase p = viewer(index).phase;
        return p == Phase::Connecting || p == Phase::Options;
    });
    while (next_waiting_ < waiting_.size() && opening < kOpeningLimit &&
           static_cast<int>(handshaking_.size()) < kHandshakeLimit) {
        int index = waiting_[next_waiting_++];
        if (viewer(index).phase != Phase::Waiting)
            continue; // dropped before its turn came
        handshaking_.push_back(index);
        connect_viewer(viewer(index), index);
        // Counted even if connect_viewer() failed at once; the next call sweeps such viewers out
        // and counts afresh.
        ++opening;
    }
}

bool Receiver::open_udp_pair(Viewer &v)
{
    // As many tries as there are pairs, so each pair is tried once before giving up.
    for (int tries = 0; tries < 5000; ++tries) {
        int port = next_udp_port_;
        // Moves on whether or not the bind succeeds, so the next viewer does not begin with a port
        // just used.
        next_udp_port_ = port + 2 > kLastClientPort ? kFirstClientPort : port + 2;
        if (!bind_udp(v.rtp, port))
            continue;
        if (!bind_udp(v.rtcp, port + 1)) {
            // SETUP announces two adjacent ports, so one without its neighbour is given back.
            v.rtp.reset();
            continue;
        }
        v.client_port = port;
        int size = kUdpReceiveBuffer;
        setsockopt(v.rtp.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        int one = 1;
        // on_udp() reads the arrival times that this option attaches to the packets.
        setsockopt(v.rtp.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        return true;
    }
    return false;
}

// The UDP ports are opened before the RTSP connection, so a viewer without a pair fails without
// bothering the server. The phase is set first, so that fail() records where it happened.
void Receiver::connect_viewer(Viewer &v, int index)
{
    v.phase = Phase::Connecting;
    v.connect_us = mono_us();
    if (v.transport == Transport::Udp) {
        if (!open_udp_pair(v)) {
            std::fprintf(stderr, "no free UDP port pair for a viewer\n");
            fail(v, 0);
            return;
        }
        epoll_event rtp{EPOLLIN, {.u64 = tag(index, kRtp)}};
        epoll_event rtcp{EPOLLIN, {.u64 = tag(index, kRtcp)}};
        epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, v.rtp.get(), &rtp);
        epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, v.rtcp.get(), &rtcp);
    }
    v.rtsp.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(v.rtsp.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = g_server_address;
    server.sin_port = htons(static_cast<uint16_t>(rtsp_port_));
    // A non-blocking connect normally reports EINPROGRESS; on_rtsp() learns the outcome later.
    if (connect(v.rtsp.get(), reinterpret_cast<sockaddr *>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
        fail(v, 0);
        return;
    }
    // Writability signals the end of the connect.
    epoll_event event{EPOLLIN | EPOLLOUT, {.u64 = tag(index, kRtsp)}};
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, v.rtsp.get(), &event);
}

// Each line in `headers` must end in CRLF; the last CRLF added here closes the request. A send
// that takes only part of the text fails the viewer, as no output is queued.
void Receiver::request(Viewer &v, const char *method, const std::string &url, const std::string &headers)
{
    char head[256];
    std::snprintf(head, sizeof head, "%s %s RTSP/1.0\r\nCSeq: %d\r\nUser-Agent: bench_rtsp_fanout\r\n", method,
                  url.c_str(), ++v.cseq);
    std::string text = head + headers + "\r\n";
    if (send(v.rtsp.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        fail(v, 0);
}

void Receiver::fail(Viewer &v, int status)
{
    // Saved before the phase is overwritten. Status 0 stands for a failure without an RTSP error
    // status, such as a socket error.
    v.failed_in = v.phase;
    v.phase = Phase::Failed;
    v.status = status;
    v.rtsp.reset();
    v.rtp.reset();
    v.rtcp.reset();
}

// Finishes the connect on the first events and then reads until the socket is empty. Each piece
// goes through handle_input(), which may send the next request.
void Receiver::on_rtsp(Viewer &v, int index, uint32_t events)
{
    if (v.phase == Phase::Connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(v.rtsp.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            fail(v, 0);
            return;
        }
        if (!(events & EPOLLOUT))
            return;
        // Write interest is dropped now: a connected socket is nearly always writable, and
        // level-triggered epoll would wake the loop without pause.
        epoll_event event{EPOLLIN, {.u64 = tag(index, kRtsp)}};
        epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, v.rtsp.get(), &event);
        v.phase = Phase::Options;
        request(v, "OPTIONS", url_, "");
        return;
    }
    for (;;) {
        std::size_t old = v.input.size();
        v.input.resize(old + 65536);
        ssize_t n = recv(v.rtsp.get(), v.input.data() + old, 65536, MSG_DONTWAIT);
        // Cuts the buffer back to the bytes that arrived; end of stream or an error leaves it as
        // it was.
        v.input.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) {
            handle_input(v);
            // fail() has closed the socket, so there is nothing more to read.
            if (v.phase == Phase::Failed)
                return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        // The server closed the connection.
        if (v.phase == Phase::Playing) {
            // An end while playing is a normal close and keeps the frames; during the handshake it
            // is a failure.
            v.phase = Phase::Closed;
            v.rtsp.reset();
            v.rtp.reset();
            v.rtcp.reset();
        } else {
            fail(v, 0);
        }
        return;
    }
}

// Splits the stream into interleaved packets and RTSP replies, which may follow each other in any
// order. An incomplete item stays in `input` until more bytes arrive.
void Receiver::handle_input(Viewer &v)
{
    std::size_t pos = 0;
    std::string &in = v.input;
    while (pos < in.size() && v.phase != Phase::Failed) {
        if (in[pos] == '$') {
            if (in.size() - pos < 4)
                break;
            auto *p = reinterpret_cast<const uint8_t *>(in.data() + pos);
            // The interleaved head is '$', the channel and a 16-bit length that leaves out these
            // four bytes.
            std::size_t length = get16(p + 2);
            if (in.size() - pos < 4 + length)
                break;
            on_interleaved(v, p[1], std::span(p + 4, length));
            pos += 4 + length;
            continue;
        }
        std::size_t end = in.find("\r\n\r\n", pos);
        if (end == std::string::npos)
            break;
        std::string_view head(in.data() + pos, end - pos);
        if (!head.starts_with("RTSP/")) {
            fail(v, 0);
            return;
        }
        long body = number_after(head, "Content-Length:");
        // number_after() minds case, so both spellings are tried.
        if (body < 0)
            body = number_after(head, "Content-length:");
        // A head of 96 bytes with a 300-byte body takes 96 + 4 + 300 = 400 bytes. The body is
        // awaited and skipped; on_reply() sees only the head.
        std::size_t total = end + 4 - pos + static_cast<std::size_t>(std::max(body, 0L));
        if (in.size() - pos < total)
            break;
        on_reply(v, head);
        pos += total;
    }
    // Erasing once at the end moves the remaining bytes once rather than after every item.
    if (v.phase != Phase::Failed)
        in.erase(0, pos);
}

void Receiver::on_reply(Viewer &v, std::string_view head)
{
    // The first space follows the protocol version, so "RTSP/1.0 200 OK" gives 200.
    int status = static_cast<int>(number_after(head, " "));
    if (v.phase == Phase::Playing)
        return; // nothing is asked once playing
    if (status != 200) {
        fail(v, status);
        return;
    }
    // Each good reply triggers the next request. The phase moves on before the send, so a failed
    // send is recorded under the request that was being made.
    switch (v.phase) {
    case Phase::Options:
        v.phase = Phase::Describe;
        request(v, "DESCRIBE", url_, "Accept: application/sdp\r\n");
        break;
    case Phase::Describe: {
        v.phase = Phase::Setup;
        char transport[128];
        if (v.transport == Transport::Udp)
            std::snprintf(transport, sizeof transport, "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n",
                          v.client_port, v.client_port + 1);
        else
            std::snprintf(transport, sizeof transport, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
        request(v, "SETUP", url_ + track_, transport);
        break;
    }
    case Phase::Setup: {
        std::string_view session = header_value(head, "Session");
        // Drops parameters such as ";timeout=60", which do not belong in the Session header sent
        // back. Without a semicolon the whole value is kept.
        v.session = std::string(session.substr(0, session.find(';')));
        long server_port = number_after(header_value(head, "Transport"), "server_port=");
        // The server's RTCP port is taken as its RTP port plus one. Zero means none was given, and
        // keep_alive() then skips the viewer.
        v.server_rtcp_port = server_port > 0 ? static_cast<int>(server_port) + 1 : 0;
        v.phase = Phase::Play;
        request(v, "PLAY", url_, "Session: " + v.session + "\r\nRange: npt=0.000-\r\n");
        break;
    }
    case Phase::Play: {
        // With the announced first sequence number, packets lost at the very start show up as a
        // broken first frame.
        long sequence = number_after(header_value(head, "RTP-Info"), "seq=");
        if (sequence >= 0)
            v.frames.expect_sequence(static_cast<uint16_t>(sequence));
        v.phase = Phase::Playing;
        // Also starts the keepalive interval, so the first report is due five seconds from here.
        v.playing_us = v.last_keepalive_us = mono_us();
        break;
    }
    default:
        break;
    }
}

void Receiver::on_interleaved(Viewer &v, int channel, std::span<const uint8_t> data)
{
    // Channels 0 and 1 are the ones asked for in SETUP: RTP and RTCP.
    if (channel == 0) {
        if (auto packet = parse_rtp(data))
            v.frames.add(*packet, packet->marker ? wall_us() : 0);
    } else if (channel == 1 && !v.report) {
        // Only the first sender report is kept. A packet without one leaves `report` empty, so the
        // next is tried.
        v.report = parse_sender_report(data);
    }
}

// A frame's arrival is the kernel's receive time of its marker packet (SO_TIMESTAMPNS), so
// that the figure is the server's and the network's, not the time this one thread took to
// come round to the socket among a thousand others.
void Receiver::on_udp(Viewer &v, bool rtcp)
{
    constexpr int kBatch = 32;
    uint8_t buffers[kBatch][2048];
    alignas(cmsghdr) uint8_t controls[kBatch][CMSG_SPACE(sizeof(timespec))];
    iovec iov[kBatch];
    mmsghdr messages[kBatch];
    const Fd &fd = rtcp ? v.rtcp : v.rtp;
    for (;;) {
        // The headers are set up anew for each batch, because the kernel overwrites the control
        // length with what it delivered.
        for (int k = 0; k < kBatch; ++k) {
            iov[k] = {buffers[k], sizeof buffers[k]};
            messages[k] = {};
            messages[k].msg_hdr.msg_iov = &iov[k];
            messages[k].msg_hdr.msg_iovlen = 1;
            messages[k].msg_hdr.msg_control = controls[k];
            messages[k].msg_hdr.msg_controllen = sizeof controls[k];
        }
        int count = recvmmsg(fd.get(), messages, kBatch, MSG_DONTWAIT, nullptr);
        if (count <= 0)
            return;
        for (int k = 0; k < count; ++k) {
            std::span<const uint8_t> data(buffers[k], messages[k].msg_len);
            if (rtcp) {
                if (!v.report)
                    v.report = parse_sender_report(data);
                continue;
            }
            auto packet = parse_rtp(data);
            if (!packet)
                continue;
            int64_t arrival = 0;
            if (packet->marker) {
                // The fallback when no kernel stamp is attached. Both are real-time clock values,
                // so they can be mixed.
                arrival = wall_us();
                for (cmsghdr *c = CMSG_FIRSTHDR(&messages[k].msg_hdr); c != nullptr;
                     c = CMSG_NXTHDR(&messages[k].msg_hdr, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec stamp;
                        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                        arrival = static_cast<int64_t>(stamp.tv_sec) * 1'000'000 + stamp.tv_nsec / 1000;
                    }
            }
            v.frames.add(*packet, arrival);
        }
        // A short batch means the socket was drained, which saves a call that would find nothing.
        // Packets arriving later raise a new event.
        if (count < kBatch)
            return;
    }
}

void Receiver::keep_alive()
{
    int64_t now = mono_us();
    // step() runs far more often than this is needed, so the viewers are scanned once a second at
    // most.
    if (now - last_keepalive_scan_us_ < 1'000'000)
        return;
    last_keepalive_scan_us_ = now;
    // An empty receiver report: version 2, no report blocks, one word of SSRC.
    const uint8_t report[8] = {0x80, kRtcpReceiverReport, 0, 1, 0x42, 0x45, 0x4e, 0x43};
    for (auto &v : viewers_) {
        // Only playing UDP viewers need this.
        if (v->phase != Phase::Playing || v->transport != Transport::Udp || v->server_rtcp_port <= 0 ||
            now - v->last_keepalive_us < kKeepaliveUs)
            continue;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = g_server_address;
        server.sin_port = htons(static_cast<uint16_t>(v->server_rtcp_port));
        // Sent from the RTCP socket, whose port SETUP announced to the server.
        sendto(v->rtcp.get(), report, sizeof report, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&server),
               sizeof server);
        // Set whether or not the send succeeded; the next report follows five to about six seconds
        // later, well inside the server's minute.
        v->last_keepalive_us = now;
    }
}

} // namespace fanout

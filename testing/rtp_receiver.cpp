/*
 * Turns captured RTP traffic back into H.264 access units or JPEG pictures. Bytes come from the
 * datagrams that UdpPair drains or from an interleaved TCP stream, pass through parse_rtp, and the
 * resulting packets go to one of the two depacketisers. Both demand consecutive sequence numbers
 * first, then collect payloads until a marker bit closes a picture. They stop at the first fault
 * with a text in error, leaving the pictures finished before it in the output.
 */
#include "rtp_receiver.h"

#include "jpeg_tables.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rtp_test {

RtpPacket parse_rtp(std::span<const uint8_t> b)
{
    RtpPacket p;
    // Too short for the fixed header: the packet comes back with version 0, which a caller can
    // tell from a real version 2.
    if (b.size() < 12)
        return p;
    p.version = b[0] >> 6;
    p.marker = (b[1] & 0x80) != 0;
    p.payloadType = b[1] & 0x7f;
    p.sequence = static_cast<uint16_t>((b[2] << 8) | b[3]);
    // The top byte is widened to unsigned first, since shifting a value of 128 or more by 24 would
    // overflow a signed int.
    p.timestamp = (static_cast<uint32_t>(b[4]) << 24) | (b[5] << 16) | (b[6] << 8) | b[7];
    p.ssrc = (static_cast<uint32_t>(b[8]) << 24) | (b[9] << 16) | (b[10] << 8) | b[11];
    p.payload.assign(b.begin() + 12, b.end());
    return p;
}

// Each frame is a 4-byte prefix and its packet: length bytes 05 78 mean 1400, so the next '$' is
// expected 1404 bytes on. Frames parsed before a bad one stay in out.
bool parse_interleaved(std::span<const uint8_t> s, std::vector<RtpPacket> &out)
{
    size_t pos = 0;
    while (pos < s.size()) {
        if (pos + 4 > s.size() || s[pos] != '$')
            return false;
        size_t length = (s[pos + 2] << 8) | s[pos + 3];
        if (pos + 4 + length > s.size())
            return false;
        RtpPacket p = parse_rtp(s.subspan(pos + 4, length));
        p.channel = s[pos + 1];
        out.push_back(std::move(p));
        pos += 4 + length;
    }
    return true;
}

UdpPair::UdpPair()
{
    // The kernel picks the first port because addr asks for port 0. An odd port, or a taken
    // neighbour, costs one attempt; after 50 failures the descriptors stay -1 and the port 0.
    for (int attempt = 0; attempt < 50 && rtcp_ < 0; ++attempt) {
        int a = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(a, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(a, reinterpret_cast<sockaddr *>(&addr), &len);
        int port = ntohs(addr.sin_port);
        if (port % 2 != 0) {
            close(a);
            continue;
        }
        int b = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_port = htons(static_cast<uint16_t>(port + 1));
        if (bind(b, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
            close(a);
            close(b);
            continue;
        }
        // Asks for 4 MiB so that a burst of packets can wait in the socket until drain is called;
        // the kernel may grant less.
        int size = 4 << 20;
        setsockopt(a, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        port_ = port;
        rtp_ = a;
        rtcp_ = b;
    }
}

UdpPair::~UdpPair()
{
    if (rtp_ >= 0)
        close(rtp_);
    if (rtcp_ >= 0)
        close(rtcp_);
}

std::vector<std::vector<uint8_t>> UdpPair::drain(int fd, int wait_ms)
{
    std::vector<std::vector<uint8_t>> out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The wait starts afresh for each datagram, so a steady sender keeps this loop running; it
        // returns after wait_ms of silence.
        if (poll(&p, 1, wait_ms) <= 0)
            return out;
        // Larger than the biggest UDP payload, so no datagram is cut short.
        std::vector<uint8_t> buf(65536);
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0)
            return out;
        buf.resize(static_cast<size_t>(n));
        out.push_back(std::move(buf));
    }
}

namespace {

void put_start_code(std::vector<uint8_t> &out) { out.insert(out.end(), {0, 0, 0, 1}); }

bool check_sequence(const std::vector<RtpPacket> &packets, std::string &error)
{
    for (size_t i = 1; i < packets.size(); ++i) {
        // The cast wraps the expected number, so 65535 followed by 0 is in order. The first packet
        // may carry any number.
        if (packets[i].sequence != static_cast<uint16_t>(packets[i - 1].sequence + 1)) {
            error = "sequence gap at packet " + std::to_string(i);
            return false;
        }
    }
    return true;
}

void put16(std::vector<uint8_t> &o, int v)
{
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}

// A JFIF header as RFC 2435 receivers build it: tables from the packet, the standard
// Huffman tables, one interleaved scan.
std::vector<uint8_t> jfif_header(int type, int width, int height, const uint8_t *tables, int table_length)
{
    using namespace mpp::codec;
    std::vector<uint8_t> o = {0xFF, 0xD8};
    // One table segment per 64 bytes: a length of 128 gives tables 0 and 1, which the luma and
    // chroma components below refer to.
    for (int t = 0; t * 64 < table_length; ++t) {
        put16(o, 0xFFDB);
        // A segment length counts itself: 2 bytes, 1 for the table id and 64 values make 67.
        put16(o, 67);
        o.push_back(static_cast<uint8_t>(t));
        o.insert(o.end(), tables + 64 * t, tables + 64 * t + 64);
    }
    put16(o, 0xFFC0);
    put16(o, 17);
    o.push_back(8);
    put16(o, height);
    put16(o, width);
    o.push_back(3);
    // Three components as id, sampling, table. Luma 0x21 is twice the chroma width (4:2:2); 0x22
    // is twice the width and height (4:2:0).
    o.insert(o.end(), {1, static_cast<uint8_t>(type == 0 ? 0x21 : 0x22), 0, 2, 0x11, 1, 3, 0x11, 1});
    const std::pair<uint8_t, const HuffTable *> huff[] = {
        {0x00, &kDcLuma}, {0x10, &kAcLuma}, {0x01, &kDcChroma}, {0x11, &kAcChroma}};
    for (const auto &[cls, table] : huff) {
        put16(o, 0xFFC4);
        put16(o, static_cast<int>(2 + 1 + 16 + table->values.size()));
        o.push_back(cls);
        o.insert(o.end(), table->bits.begin(), table->bits.end());
        o.insert(o.end(), table->values.begin(), table->values.end());
    }
    // The scan header gives luma Huffman tables 0 and both chroma components tables 1, over all
    // coefficients 0 to 63. Entropy-coded data must follow directly.
    o.insert(o.end(), {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
    return o;
}

} // namespace

// Copies single NAL units whole and joins FU-A fragments, with in_fu telling whether a fragmented
// unit is open. A unit enters the output at its marker; data after the last marker is not
// returned.
bool depacketise_h264(const std::vector<RtpPacket> &packets, std::vector<std::vector<uint8_t>> &units,
                      std::string &error)
{
    if (!check_sequence(packets, error))
        return false;
    std::vector<uint8_t> unit;
    bool in_fu = false;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto &p = packets[i].payload;
        if (p.empty()) {
            error = "empty payload";
            return false;
        }
        int type = p[0] & 0x1f;
        if (type >= 1 && type <= 23) {
            if (in_fu) {
                error = "single NAL inside a fragmented unit at packet " + std::to_string(i);
                return false;
            }
            put_start_code(unit);
            unit.insert(unit.end(), p.begin(), p.end());
        } else if (type == 28) {
            if (p.size() < 3) {
                error = "short FU-A";
                return false;
            }
            bool start = p[1] & 0x80, end = p[1] & 0x40;
            // One test for two faults: a start while a unit is open, and a continuation while none
            // is.
            if (start == in_fu) {
                error = "FU-A start bit out of place at packet " + std::to_string(i);
                return false;
            }
            if (start) {
                put_start_code(unit);
                // Rebuilds the NAL header that fragmentation split up: the top three bits come
                // from the indicator, the type from the FU header. Bytes 7C 85 give 0x60 | 0x05 =
                // 0x65.
                unit.push_back(static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f)));
            }
            unit.insert(unit.end(), p.begin() + 2, p.end());
            in_fu = !end;
        } else {
            error = "unexpected packet type " + std::to_string(type);
            return false;
        }
        if (packets[i].marker) {
            if (in_fu) {
                error = "marker inside a fragmented unit";
                return false;
            }
            units.push_back(std::move(unit));
            // A moved-from vector has unspecified contents, so it is cleared before the next unit
            // is added.
            unit.clear();
        }
    }
    return true;
}

bool depacketise_jpeg(const std::vector<RtpPacket> &packets, std::vector<std::vector<uint8_t>> &pictures,
                      std::string &error)
{
    if (!check_sequence(packets, error))
        return false;
    std::vector<uint8_t> scan;
    std::vector<uint8_t> header;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto &p = packets[i].payload;
        if (p.size() < 8) {
            error = "short JPEG payload";
            return false;
        }
        uint32_t offset = (p[1] << 16) | (p[2] << 8) | p[3];
        // Sizes travel in units of 8 pixels: a width byte of 60 means 480, and 255 limits a side
        // to 2040.
        int type = p[4], q = p[5], width = p[6] * 8, height = p[7] * 8;
        size_t pos = 8;
        // Offset 0 starts a new picture. Its payload has 8 bytes of main header, 4 of table
        // header, then the tables, so with 128 table bytes the scan starts at 140.
        if (offset == 0) {
            if (q < 128 || p.size() < 12) {
                error = "first packet without in-band tables";
                return false;
            }
            int length = (p[10] << 8) | p[11];
            pos = 12 + static_cast<size_t>(length);
            if (pos > p.size()) {
                error = "table length past the packet";
                return false;
            }
            header = jfif_header(type, width, height, p.data() + 12, length);
            scan.clear();
        }
        // The offset must equal the scan bytes collected so far: after fragments of 1000 and 1000
        // bytes the next has to say 2000.
        if (offset != scan.size()) {
            error = "fragment offset " + std::to_string(offset) + " where " + std::to_string(scan.size()) +
                    " bytes arrived";
            return false;
        }
        scan.insert(scan.end(), p.begin() + static_cast<long>(pos), p.end());
        if (packets[i].marker) {
            std::vector<uint8_t> picture = header;
            picture.insert(picture.end(), scan.begin(), scan.end());
            // The end marker is added only when the sender left it out, so it is not doubled.
            if (picture.size() < 2 || picture[picture.size() - 2] != 0xFF || picture.back() != 0xD9)
                picture.insert(picture.end(), {0xFF, 0xD9});
            pictures.push_back(std::move(picture));
        }
    }
    return true;
}

} // namespace rtp_test

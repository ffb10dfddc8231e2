/*
 * Fetches a picture in steps driven by the poll loop, with all progress kept in the source's
 * `snapshot` record. svc_snapshot_poll connects, sends the request and registers the descriptor;
 * svc_snapshot_step then reads the header, takes a buffer from the pool and receives the payload
 * over as many calls as it needs. Once a step returns true, svc_snapshot_packet describes the
 * picture, and svc_snapshot_close has to follow before another can be requested.
 */
#include "svc_snapshot.h"

#include "korrel_log.h"
#include "media_source_svc.h"
#include "svc_link.h"
#include "svc_source.h"

#include "byte_order.h"
#include "camera_root.h"
#include "unix_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

void add_fd(PollSet &set, int fd, int &highest)
{
    set.push_back({fd, POLLIN, 0});
    highest = std::max(highest, fd);
}

// Reads a snapshot's frame header. The snapshot request is not silent, so the video daemon
// first answers with the codec reply of the profile the picture is taken from: "none" for
// a JPEG profile, for an H.264 profile its parameter-set block (32-bit little-endian
// length, SPS, length, PPS). The bytes read, as svc_recv counts them (32 when whole).
long read_snapshot_header(int fd, uint8_t (&header)[kMediaPacketHeaderSize])
{
    constexpr uint32_t kParameterSetMax = 256;
    // Four bytes are enough to tell the cases apart: "none", a header starting with the magic, or
    // the length of a parameter set.
    long n = svc_recv(fd, header, 4, 3000);
    if (n != 4)
        return n;
    bool replied = std::memcmp(header, "none", 4) == 0;
    if (!replied && load_le16(header) != kMediaPacketMagic) {
        // The PPS length is read over the SPS length, and after the PPS nothing more is read, so
        // the stream stands at the frame header. Sets of 4 bytes each consume 16 bytes in all.
        for (int set = 0; set < 2; ++set) {
            uint32_t length = load_le32(header);
            if (length == 0 || length > kParameterSetMax)
                return 4; // neither a reply nor a header: reported as a broken header
            if (!svc_skip(fd, length) || (set == 0 && svc_recv(fd, header, 4, 3000) != 4))
                return -1;
        }
        replied = true;
    }
    if (replied)
        return svc_recv(fd, header, kMediaPacketHeaderSize, 3000);
    // The first four bytes were already the header's start, so they are kept and counted in the
    // result.
    long rest = svc_recv(fd, header + 4, kMediaPacketHeaderSize - 4, 3000);
    return rest < 0 ? rest : 4 + rest;
}

} // namespace

// Leaves last_attempt alone, so a failed picture is not retried within the same second. It also
// runs before a buffer was taken, handing the pool a null pointer, which the pool ignores.
void svc_snapshot_close(SvcSource *s)
{
    SvcSnapshot &snapshot = s->snapshot;
    snapshot.fd.reset();
    s->pool.release(snapshot.buffer);
    snapshot.buffer = nullptr;
    snapshot.header_read = 0;
    snapshot.bytes_read = 0;
    snapshot.complete = false;
}

void svc_snapshot_poll(SvcSource *s, PollSet &set, int &highest)
{
    SvcSnapshot &snap = s->snapshot;
    // Comes before the once-a-second check, so a picture that takes several rounds to arrive stays
    // in the poll set.
    if (snap.fd.valid()) {
        add_fd(set, snap.fd.get(), highest);
        return;
    }
    if (snap.last_attempt == svc_now())
        return;
    // Stamped before connecting, so a refused connection uses up this second's attempt as well.
    snap.last_attempt = svc_now();
    std::string path = camera_socket_path("/tmp/video.sck");
    int fd = unix_socket_connect(path.c_str());
    if (fd <= 0) {
        MEDIA_LOG("%d snapshot failed", s->profile->index);
        return;
    }
    snap.fd.reset(fd);
    // Lets the payload recv in svc_snapshot_step return EAGAIN instead of holding up the polling
    // thread.
    set_nonblocking(fd);
    long r = svc_send(fd, s->snapshot_request.data(), s->snapshot_request.size());
    if (r != static_cast<long>(s->snapshot_request.size())) {
        MEDIA_LOG("%d snapshot command failed due to %s (r=%ld, prifile_len=%zu)", s->profile->index,
                  std::strerror(errno), r, s->snapshot_request.size());
        svc_snapshot_close(s);
        return;
    }
    add_fd(set, fd, highest);
}

bool svc_snapshot_step(SvcSource *s)
{
    SvcSnapshot &snap = s->snapshot;
    int index = s->profile->index;
    int fd = snap.fd.get();
    // header_read is either 0 or the full size, since the header is read within one step; later
    // steps go straight to the payload.
    if (snap.header_read < kMediaPacketHeaderSize) {
        long n = read_snapshot_header(fd, snap.header);
        bool valid = n == static_cast<long>(kMediaPacketHeaderSize) &&
                     media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize>(snap.header),
                                                &snap.decoded);
        if (!valid) {
            MEDIA_LOG("%d snapshot header error, fd=%d, read_len=%ld(%zu), header=%04X, due to %s", index, fd, n,
                      kMediaPacketHeaderSize, load_le16(snap.header), std::strerror(errno));
            svc_snapshot_close(s);
            return false;
        }
        snap.header_read = kMediaPacketHeaderSize;
        uint32_t size = snap.decoded.payload_size;
        // A size of 0 or above kSvcMaxPayload never reaches the pool, and a null from the pool
        // ends the picture the same way.
        snap.buffer = size && size <= kSvcMaxPayload ? s->pool.acquire(size) : nullptr;
        if (!snap.buffer) {
            MEDIA_LOG("%d snapshot error, fd=%d, payload len=%u, ptr=%p due to %s", index, fd, size,
                      static_cast<void *>(snap.buffer), "a size out of range");
            svc_snapshot_close(s);
            return false;
        }
    }
    // Asks only for what is missing: with 20000 of 50000 bytes read, up to 30000 go in at offset
    // 20000.
    ssize_t n = recv(fd, snap.buffer + snap.bytes_read, snap.decoded.payload_size - snap.bytes_read, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    // A result of 0 means the peer closed before the payload was whole, so the partial picture is
    // dropped.
    if (n <= 0) {
        MEDIA_LOG("%d snapshot failed", index);
        svc_snapshot_close(s);
        return false;
    }
    snap.bytes_read += static_cast<uint32_t>(n);
    if (snap.bytes_read < snap.decoded.payload_size)
        return false;
    // The length 5 includes the terminating NUL.
    svc_send(fd, "QUIT", 5); // tavrind may have closed already: the failure is expected
    snap.complete = true;
    return true;
}

// The packet borrows the snapshot's buffer, so it must be used before svc_snapshot_close.
void svc_snapshot_packet(const SvcSource *s, MediaPacket *packet)
{
    const SvcSnapshot &snap = s->snapshot;
    packet->kind = kPacketJpeg;
    packet->key = 1;
    packet->sec = snap.decoded.seconds;
    packet->usec = snap.decoded.microseconds;
    packet->payload_size = snap.decoded.payload_size;
    packet->payload = snap.buffer;
}

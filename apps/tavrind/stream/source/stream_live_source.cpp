/*
 * Talks to a command server over a Unix socket and turns the byte stream it returns into whole
 * media frames. An open connection is set up by sending a tagged text command and waiting for the
 * codec reply; a start word then begins the media, and reads collect each frame's header and
 * payload over as many calls as it takes. The partial header, the pending payload and the bytes
 * still to discard live in LiveSourcePrivate, so a read can return early and resume later. The
 * functions are reached through the StreamSource table at the end, and a descriptor above 0 is
 * their shared test for an open connection.
 */
#include "stream_live_source.h"

#include "parameter_set_block.h"
#include "stream_clock.h"
#include "unix_socket.h"

#include "camera_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A command is tried at most 50 times with a 5 ms sleep between tries, so a stalled peer holds the
// caller for roughly a quarter of a second.
constexpr int kCommandAttempts = 50;
constexpr int kCommandWaitMs = 5;
constexpr int kReplyPollMs = 500;
constexpr int kQuitGraceUs = 100 * 1000;

// Atomic because the setter can run while another thread's setup loads it.
std::atomic<int> g_codecReplyDeadlineMs{kCodecReplyDeadlineMs};

// Appends a formatted item to a bounded text; the text stays NUL-terminated.
void append(char *buf, int size, int *length, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char *buf, int size, int *length, const char *fmt, ...)
{
    if (*length >= size - 1)
        return;
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buf + *length, static_cast<std::size_t>(size - *length), fmt, args);
    va_end(args);
    // vsnprintf returns the length the item would have had, so the sum is clamped. With size 10
    // and length 6, an 8-character item stores 3 characters and gives min(9, 14) = 9, after which
    // further items are ignored.
    if (n > 0)
        *length = std::min(size - 1, *length + n);
}

bool wait_for(int fd, short events, int timeout_ms)
{
    pollfd p{fd, events, 0};
    // A hang-up or socket error also makes poll return a positive count, so true means only that
    // the next recv or send will not wait; that call tells data from a closed connection. Timeout
    // and a failed poll both give false.
    return poll(&p, 1, timeout_ms) > 0;
}

void close_connection(LiveSourcePrivate *source)
{
    if (source->fd > 0)
        close(source->fd);
    source->fd = -1;
}

// Where the next frame header can begin in the bytes received: the first 0xF0 that is
// followed by 0xFF (or ends the bytes). Everything before it is text or stray bytes.
uint32_t magic_position(const uint8_t *bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        // An 0xF0 in the last place is kept because its 0xFF may still be on the way; dropping it
        // would lose the header it begins.
        if (bytes[i] == (kMediaPacketMagic & 0xFF) && (i + 1 == count || bytes[i + 1] == (kMediaPacketMagic >> 8)))
            return i;
    }
    return count;
}

// Drops the bytes before the next possible header; the text among them is logged, never
// handed on as a frame (the command server's CODEC reply and audio notices come this way).
void skip_to_magic(LiveSourcePrivate *source)
{
    uint32_t at = magic_position(source->header, source->headerFill);
    if (at == 0)
        return;
    char text[kMediaPacketHeaderSize + 1];
    std::memcpy(text, source->header, at);
    text[at] = '\0';
    VLOG(0, "got read_len:%d ,pInput:%s \n", static_cast<int>(at), text);
    // The kept bytes move to the front so the next recv appends to them. With "OK" followed by F0
    // FF 01, at is 2, three bytes move down and headerFill goes from 5 to 3.
    std::memmove(source->header, source->header + at, source->headerFill - at);
    source->headerFill -= at;
}

// Receives what has arrived of the pending frame's payload: its length once complete, 0
// while more is to come, -1 when the connection ended or failed.
int continue_payload(LiveSourcePrivate *source, uint8_t *buffer, int *codec, StreamTimestamp *stamp, int *key)
{
    const MediaPacketHeader &header = source->pending;
    while (source->payloadFill < header.payload_size) {
        // Each piece lands behind the earlier ones in the caller's buffer. If 600 of 1000 bytes
        // arrive, this call returns 0 and the next writes from offset 600, so the caller must pass
        // the same buffer, unchanged and no smaller, until the frame completes.
        ssize_t n = recv(source->fd, buffer + source->payloadFill, header.payload_size - source->payloadFill,
                         MSG_DONTWAIT);
        if (n > 0) {
            source->payloadFill += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        VLOG(0, "Source_Unix_Read error!! %u of %u payload bytes\n", source->payloadFill, header.payload_size);
        return -1;
    }
    if (codec != nullptr)
        *codec = static_cast<int>(header.codec_id);
    if (stamp != nullptr)
        *stamp = {header.seconds, header.microseconds};
    if (key != nullptr)
        *key = header.key_frame;
    // The length is copied first because header refers to source->pending, which is cleared below.
    // A pending payload size of 0 is how Source_Unix_Read knows that a new header comes next.
    int length = static_cast<int>(header.payload_size);
    source->payloadFill = 0;
    source->pending = MediaPacketHeader{};
    return length;
}

} // namespace

// Builds the setup command for track 0 (video) or 1 (audio) and returns its length, or 0 for a
// null argument or another track. The buffer must hold kLiveCommandMax bytes; text beyond that is
// cut off.
int GetVideoCommand(char *buf, const StreamProfile *profile, int track, int bufIndex)
{
    if (buf == nullptr || profile == nullptr || (track != 0 && track != 1))
        return 0;
    int length = 0;
    buf[0] = '\0';
    if (track == 1) {
        VLOG(0, "Get Audio Command\n");
        append(buf, kLiveCommandMax, &length, "<asource>%d</asource>", profile->audio.source);
        return length;
    }
    VLOG(0, "Get Video Command\n");
    const StreamTrack &v = profile->video;
    append(buf, kLiveCommandMax, &length,
           "<index>%d</index><bufIndex>%d</bufIndex><codec>%s</codec><resolution>%dx%d</resolution><fps>%d</fps>"
           "<bMode>%d</bMode><osd>%d</osd>",
           v.source, bufIndex, v.codecName, v.width, v.height, v.fps, v.bMode, v.osd);
    // One positive offset is enough to send both, so a pair of 16 and 0 still carries the 0.
    if (v.offsetx > 0 || v.offsety > 0)
        append(buf, kLiveCommandMax, &length, "<offsetx>%d</offsetx><offsety>%d</offsety>", v.offsetx, v.offsety);
    // Each rate mode sends only its own limits; an unlisted mode adds none, though its number has
    // already gone out in bMode.
    switch (v.bMode) {
    case RATE_VBR:
        append(buf, kLiveCommandMax, &length, "<quality>%s</quality><MaxBitRate>%d</MaxBitRate>", v.quality,
               v.MaxBitRate);
        break;
    case RATE_VBRM:
        append(buf, kLiveCommandMax, &length,
               "<MinQuality>%d</MinQuality><MaxQuality>%d</MaxQuality><MaxBitRate>%d</MaxBitRate>", v.MinQuality,
               v.MaxQuality, v.MaxBitRate);
        break;
    case RATE_CBR:
        append(buf, kLiveCommandMax, &length, "<bitrate>%d</bitrate>", v.bitrate);
        break;
    default:
        break;
    }
    if (v.gop > 0)
        append(buf, kLiveCommandMax, &length, "<gop>%d</gop>", v.gop);
    // Zero is a value to send here, unlike gop above; only a negative period leaves the element
    // out.
    if (v.IFramePeriod >= 0.0f)
        append(buf, kLiveCommandMax, &length, "<IFramePeriod>%f</IFramePeriod>", static_cast<double>(v.IFramePeriod));
    append(buf, kLiveCommandMax, &length, "<profile>%d</profile>", v.profile);
    VLOG(0, "rtsp-unix GetVideoCommand - VCommand: %s\n", buf);
    return length;
}

// Sorts the bytes received so far into a bare "none", a whole parameter set block, the beginning
// of one, or something else. Setup calls it again after each piece arrives, passing a null block
// because it needs only the verdict.
CodecReplyCheck live_codec_reply_check(std::span<const uint8_t> reply, CodecConfigBlock *block)
{
    static constexpr uint8_t kNone[] = {'n', 'o', 'n', 'e'};
    if (reply.size() == sizeof kNone && std::equal(reply.begin(), reply.end(), kNone))
        return CodecReplyCheck::None;
    // Ties the reply size to the largest block, which lets Setup treat a full buffer that is still
    // incomplete as invalid.
    static_assert(kCodecReplySize == kParameterSetBlockMax);
    switch (parameter_set_block_read(reply, block)) {
    case ParameterSetBlockRead::Block:
        return CodecReplyCheck::Block;
    case ParameterSetBlockRead::Incomplete:
        return CodecReplyCheck::Incomplete;
    case ParameterSetBlockRead::Invalid:
        break;
    }
    return CodecReplyCheck::Invalid;
}

// Returns the previous deadline so the caller can restore it; zero or a negative value brings back
// the default. A setup already waiting keeps the value it loaded, and audio setups use their own
// constant.
int live_codec_reply_deadline_set(int ms)
{
    return g_codecReplyDeadlineMs.exchange(ms > 0 ? ms : kCodecReplyDeadlineMs);
}

int Source_Unix_Open(void *priv, const char *path)
{
    auto *source = static_cast<LiveSourcePrivate *>(priv);
    if (source == nullptr || path == nullptr || path[0] == '\0')
        return -1;
    *source = LiveSourcePrivate{};
    // The state has just been reset, so no partial frame or started flag carries over. An earlier
    // descriptor is forgotten by that reset, not closed, so Source_Unix_Close must come before a
    // reopen.
    source->fd = unix_socket_connect(path);
    return source->fd > 0 ? 0 : -1;
}

// Sends the track's command and stores the reply in its codecReply; call it after Open and before
// the first read, since reading sends the start word. A failure while waiting for the reply closes
// the connection, whereas a failure before that leaves it open for the caller to close.
int Source_Unix_Setup(void *priv, ClientNode *client, StreamProfile *profile, int track)
{
    auto *source = static_cast<LiveSourcePrivate *>(priv);
    if (source == nullptr || source->fd <= 0 || client == nullptr || profile == nullptr)
        return -1;
    char command[kLiveCommandMax];
    int length = GetVideoCommand(command, profile, track, profile->bufIndex);
    if (length <= 0)
        return -1;
    if (send(source->fd, command, static_cast<std::size_t>(length), MSG_NOSIGNAL) <= 0)
        return -1;

    // The reply is awaited on the profile's own thread, and bounded: a command server that
    // neither answers nor closes must not hold the profile and its waiting clients forever.
    StreamTrack &t = track == 0 ? profile->video : profile->audio;
    // Only H.264 video has a reply whose end can be recognised, so only there are several pieces
    // gathered. For other tracks the first bytes received count as the whole reply.
    bool check_block = track == 0 && t.codecId == CODEC_ID_H264;
    std::memset(t.codecReply, 0, sizeof t.codecReply);
    std::size_t received = 0;
    const int bound_ms = track == 0 ? g_codecReplyDeadlineMs.load() : kAudioReplyDeadlineMs;
    int64_t deadline = stream_now_ms() + bound_ms;
    for (;;) {
        int64_t left = deadline - stream_now_ms();
        if (left <= 0) {
            VLOG(0, "Stream: no codec reply within %d ms\n", bound_ms);
            close_connection(source);
            return -1;
        }
        // Waits in slices of at most 500 ms and then checks the deadline again; with 120 ms left
        // the slice shrinks to 120.
        if (!wait_for(source->fd, POLLIN, static_cast<int>(std::min<int64_t>(left, kReplyPollMs))))
            continue;
        ssize_t n = recv(source->fd, t.codecReply + received, sizeof t.codecReply - received, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0) {
            VLOG(0, "Stream: recv error %d !\n", 344);
            close_connection(source);
            return -1;
        }
        received += static_cast<std::size_t>(n);
        if (check_block) {
            auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(t.codecReply), received);
            CodecReplyCheck check = live_codec_reply_check(bytes, nullptr);
            // Going round again only while space remains keeps the next recv from asking for zero
            // bytes, whose result of 0 would look like a closed connection.
            if (check == CodecReplyCheck::Incomplete && received < sizeof t.codecReply)
                continue;
            if (check == CodecReplyCheck::Invalid || check == CodecReplyCheck::Incomplete) {
                VLOG(kLogAlways, "Stream: invalid codec configuration reply (%zu bytes)\n", received);
                std::memset(t.codecReply, 0, sizeof t.codecReply);
                close_connection(source);
                return -1;
            }
        }
        // One byte longer than the reply, which may fill its buffer without a terminator. A binary
        // block prints only up to its first zero byte, so the count beside it gives the real size.
        char shown[kCodecReplySize + 1];
        std::memcpy(shown, t.codecReply, received);
        shown[received] = '\0';
        VLOG(0, "Receive specific data: %s [%d]\n", shown, static_cast<int>(received));
        return 0;
    }
}

// Sends the start word at most once per Open. Source_Unix_Read calls this every time, so an
// explicit call is optional, and 0 is returned when there was nothing to do.
int Source_Unix_Start(void *priv)
{
    auto *source = static_cast<LiveSourcePrivate *>(priv);
    if (source == nullptr || source->fd <= 0 || source->started)
        return 0;
    int sent = static_cast<int>(send(source->fd, "START", 5, MSG_NOSIGNAL));
    VLOG(0, "RTSP send START_MSG! rret:%d\n", sent);
    source->started = 1;
    return sent;
}

// Returns the frame length once a payload is complete, 0 when there is no frame yet, and -1 when
// the connection ends or the buffer is unusable for payload bytes. Each call resumes in a fixed
// order: discard a refused payload, continue a pending one, or gather a header. That order keeps
// payload bytes from being searched for a header.
int Source_Unix_Read(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp, int wait, int *key)
{
    auto *source = static_cast<LiveSourcePrivate *>(priv);
    if (source == nullptr || source->fd <= 0)
        return 0;
    Source_Unix_Start(source);
    // A wait of 1 allows up to 33 ms for data; any other value only checks what is already there.
    if (!wait_for(source->fd, POLLIN, wait == 1 ? 33 : 0))
        return 0;

    // The rest of a frame that was refused is discarded first, so the next read sees a header.
    if (source->drainPayload > 0) {
        if (buffer == nullptr || size <= 0)
            return -1;
        // The caller's buffer serves as scratch space here, so its contents are lost. Discarding
        // 5000 bytes through a 2048-byte buffer takes at least three calls: 2048, 2048 and 904.
        ssize_t n = recv(source->fd, buffer, std::min<uint32_t>(source->drainPayload, static_cast<uint32_t>(size)),
                         MSG_DONTWAIT);
        if (n == 0) {
            VLOG(0, "Source_Unix_Read error!! read_len=0 %d \n", 122);
            return -1;
        }
        if (n > 0)
            source->drainPayload -= static_cast<uint32_t>(n);
        return 0;
    }

    if (source->pending.payload_size > 0) {
        if (buffer == nullptr || size <= 0)
            return -1;
        return continue_payload(source, buffer, codec, stamp, key);
    }

    // Asks only for the bytes the header still lacks, so payload is never pulled into the header
    // buffer. headerFill is always below the header size here, so a result of 0 really means the
    // peer closed.
    ssize_t n = recv(source->fd, source->header + source->headerFill, kMediaPacketHeaderSize - source->headerFill,
                     MSG_DONTWAIT);
    if (n == 0) {
        VLOG(0, "Source_Unix_Read error!! read_len=0 %d \n", 122);
        return -1;
    }
    if (n < 0)
        return 0;
    source->headerFill += static_cast<uint32_t>(n);
    skip_to_magic(source);
    if (source->headerFill < kMediaPacketHeaderSize)
        return 0; // the rest of the header comes with a later call

    MediaPacketHeader header{};
    source->headerFill = 0;
    // A full header that survived skip_to_magic starts with the two magic bytes, so decoding
    // begins at a frame boundary.
    media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize>(source->header), &header);
    // A header without payload still hands over its codec, time and key flag, but the result is 0
    // as if no frame had come.
    if (header.payload_size == 0) {
        if (codec != nullptr)
            *codec = static_cast<int>(header.codec_id);
        if (stamp != nullptr)
            *stamp = {header.seconds, header.microseconds};
        if (key != nullptr)
            *key = header.key_frame;
        return 0;
    }
    // A payload must be strictly smaller than the buffer: with size 4096, 4095 bytes pass and 4096
    // are refused. A refused frame is discarded by later calls, which keeps the stream aligned on
    // the next header.
    if (buffer == nullptr || size <= 0 || header.payload_size >= static_cast<uint32_t>(size) ||
        header.codec_id == 0) {
        VLOG(0, "Source_Unix_Read: frame of %u bytes (codec %u) skipped\n", header.payload_size, header.codec_id);
        source->drainPayload = header.payload_size;
        return 0;
    }
    source->pending = header;
    source->payloadFill = 0;
    // The payload often follows its header at once, so it is tried now instead of waiting for
    // another call.
    return continue_payload(source, buffer, codec, stamp, key);
}

int Source_Unix_Fetch(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp)
{
    return Source_Unix_Read(priv, codec, buffer, size, stamp, 1, nullptr);
}

// Returns the number of bytes sent, which is below length if the peer stops accepting data or the
// connection fails, and 0 if the socket is not writable within 5 ms. Callers must compare the
// result with length to know the whole command went out.
int Source_Unix_Command(void *priv, const char *text, int length)
{
    auto *source = static_cast<LiveSourcePrivate *>(priv);
    if (source == nullptr || source->fd <= 0 || text == nullptr || length <= 0)
        return 0;
    if (!wait_for(source->fd, POLLOUT, kCommandWaitMs))
        return 0;
    int sent = 0;
    ssize_t last = 0;
    for (int attempt = 0; attempt < kCommandAttempts; ++attempt) {
        // Resumes behind what was already accepted: if 200 of 300 bytes went out, the next try
        // sends the last 100. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE
        // that could end the process.
        last = send(source->fd, text + sent, static_cast<std::size_t>(length - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (last < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (last > 0) {
            sent += static_cast<int>(last);
            if (sent == length)
                break;
            VLOG(0, "Unix Socket Send CMD, continue... ret:%d, %d\n", static_cast<int>(last), 187);
        }
        usleep(kCommandWaitMs * 1000);
    }
    if (sent == length || last < 0)
        VLOG(0, "Unix Socket Send CMD ret:%d break, %d\n", static_cast<int>(last), 182);
    return sent;
}

// Blocks the caller for about 100 ms. The descriptor becomes -1 afterwards, so a second call does
// nothing.
void Source_Unix_Close(void *priv)
{
    auto *source = static_cast<LiveSourcePrivate *>(priv);
    if (source == nullptr || source->fd <= 0)
        return;
    int sent = static_cast<int>(send(source->fd, "QUIT", 4, MSG_NOSIGNAL));
    VLOG(0, "RTSP send QUIT_MSG! rret:%d\n", sent);
    usleep(kQuitGraceUs); // the command server sees the word before the connection ends
    close_connection(source);
}

// Lets a caller poll the socket itself; -1 means not connected. The connection still belongs to
// the source, so the caller must not close it.
int Source_Unix_Descriptor(void *priv)
{
    auto *source = static_cast<LiveSourcePrivate *>(priv);
    return source != nullptr && source->fd > 0 ? source->fd : -1;
}

// Each function casts its void pointer to LiveSourcePrivate, so the memory passed in must be at
// least privateSize bytes. Read is the variant that waits briefly and drops the key flag, while
// ReadFrame leaves both to the caller.
StreamSource live_stream_source = {
    .name = "stream",
    .privateSize = sizeof(LiveSourcePrivate),
    .Open = Source_Unix_Open,
    .Read = Source_Unix_Fetch,
    .ReadFrame = Source_Unix_Read,
    .Command = Source_Unix_Command,
    .Close = Source_Unix_Close,
    .Setup = Source_Unix_Setup,
    .Position = nullptr, // a live stream has none
    .Start = Source_Unix_Start,
    .Descriptor = Source_Unix_Descriptor,
    .next = nullptr,
};

/*
 * Keeps recent video, audio and JPEG frames in memory, each kind in a track made of a ring of
 * frame headers and a ring of bytes that the headers point into. A write first drops the oldest
 * frames until there is room, then copies the bytes in and appends a header. Readers hold a
 * ReadPointer, whose count on a frame's header stops the dropping there, so a slow reader makes
 * writes fail instead of losing data under it. Each track's recursive mutex guards its rings and
 * counts, which lets the track functions call each other while holding it.
 */
#include "recorder_session.h"

#include "korrel_log.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <ctime>

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Header slots of a video track and of a JPEG track. One slot stays empty to tell a full ring from
// an empty one, so at most 9299 frames fit.
constexpr uint32_t kVideoHeaders = 9300;
constexpr uint32_t kAudioHeaders = 15500;
constexpr uint32_t kMinVideoBytes = 131072;
constexpr uint32_t kMinAudioBytes = 8192;
constexpr uint32_t kSizedMaxTimestamp = 310000;

// Returns a copy, since the header ring is a plain byte buffer: a change reaches the ring only
// through store_header.
FrameHeader header_at(const RecorderTrack *track, uint32_t position)
{
    FrameHeader h;
    std::memcpy(&h, track->header.buffer + position * sizeof(FrameHeader), sizeof h);
    return h;
}

void store_header(RecorderTrack *track, uint32_t position, const FrameHeader &h)
{
    std::memcpy(track->header.buffer + position * sizeof(FrameHeader), &h, sizeof h);
}

// Reads, changes and writes back the whole header, so the caller must hold the track's mutex or a
// concurrent count could be lost.
void add_lock(RecorderTrack *track, uint32_t position, int delta)
{
    FrameHeader h = header_at(track, position);
    h.lock_count += delta;
    store_header(track, position, h);
}

uint32_t next_position(const RecorderRing &ring, uint32_t position) { return (position + 1) % ring.capacity; }

bool ring_alloc(RecorderRing &ring, uint32_t count, uint32_t element_size)
{
    ring.buffer = new (std::nothrow) uint8_t[static_cast<std::size_t>(count) * element_size];
    ring.capacity = count;
    ring.element_size = element_size;
    ring.read = ring.write = 0;
    return ring.buffer != nullptr;
}

// (seconds, microseconds) order of two times: negative, 0 or positive.
int compare_time(uint32_t sec, uint32_t usec, const timeval &t)
{
    if (sec != static_cast<uint32_t>(t.tv_sec))
        return sec < static_cast<uint32_t>(t.tv_sec) ? -1 : 1;
    if (usec != static_cast<uint32_t>(t.tv_usec))
        return usec < static_cast<uint32_t>(t.tv_usec) ? -1 : 1;
    return 0;
}

timeval time_of(const FrameHeader &h) { return timeval{static_cast<time_t>(h.sec), static_cast<suseconds_t>(h.usec)}; }

// A frame as large as the ring is refused too, because one byte stays free: a ring of 1000 bytes
// takes at most 999. The 64-bit sum keeps two large values from wrapping to a small one.
int write_refused_size(const RecorderTrack *track, uint32_t prefix, uint32_t length)
{
    return static_cast<uint64_t>(prefix) + length >= track->data.capacity ? -1 : 0;
}

// Asks for the frame's room twice over: 100 bytes make the strip clear a run of 200 plus the spare
// byte, unless the track runs empty first.
uint32_t strip_size(uint32_t prefix, uint32_t length) { return 2 * (prefix + length); }

} // namespace

namespace {

// (pre-event seconds + 2) x rate, at least for kMinDefaultPreEvent and at most `cap`.
uint32_t default_ring_size(int pre_event_seconds, uint32_t rate, uint32_t cap)
{
    uint64_t p = pre_event_seconds < static_cast<int>(kMinDefaultPreEvent) ? kMinDefaultPreEvent
                                                                            : static_cast<uint64_t>(pre_event_seconds);
    // The product is taken in 64 bits and capped before the cast, so a huge pre-event time gives
    // the cap and not a wrapped, tiny size.
    return static_cast<uint32_t>(std::min<uint64_t>((p + 2) * rate, cap));
}

} // namespace

uint32_t rec_sess_default_video_size(int pre_event_seconds)
{
    return default_ring_size(pre_event_seconds, kVideoBytesPerSecond, kVideoRingMaxBytes);
}

uint32_t rec_sess_default_audio_size(int pre_event_seconds)
{
    return default_ring_size(pre_event_seconds, kAudioBytesPerSecond, kAudioRingMaxBytes);
}

uint32_t rec_timestamp_ms(const timeval &time)
{
    // Rounds to the nearest millisecond: 1499 usec gives 1 and 1500 gives 2. 999500 gives 1000,
    // which the sum below carries into the next second.
    auto rounded = static_cast<uint32_t>((static_cast<double>(time.tv_usec) * 2000 + 1000000) / 2000000);
    // Wraps about every 49.7 days. Frame durations are unsigned differences of these values, so
    // they stay right across a wrap.
    return static_cast<uint32_t>(time.tv_sec) * 1000u + rounded;
}

RecorderTrack *rec_track_create(uint32_t headers, uint32_t bytes, int type, uint32_t max_timestamp)
{
    auto *track = new RecorderTrack;
    track->type = type;
    track->max_timestamp = max_timestamp;
    // If either ring cannot be allocated, the track is given back whole, so callers get a usable
    // track or null.
    if (!ring_alloc(track->header, headers, sizeof(FrameHeader)) || !ring_alloc(track->data, bytes, 1)) {
        rec_track_free(track);
        return nullptr;
    }
    MEDIA_LOG("trk=%p, header=%p, data=%p, len=%u, max_timestamp=%u", static_cast<void *>(track),
              static_cast<void *>(track->header.buffer), static_cast<void *>(track->data.buffer), bytes, max_timestamp);
    return track;
}

void rec_ring_free(RecorderRing *ring)
{
    delete[] ring->buffer;
    *ring = RecorderRing{};
}

void rec_track_free(RecorderTrack *track)
{
    if (!track)
        return;
    rec_ring_free(&track->header);
    rec_ring_free(&track->data);
    delete track;
}

// Makes the video and audio tracks but no JPEG track. On failure the track that was made stays in
// the session, and the caller has to free it, as rec_sess_alloc does.
int rec_sess_init(RecorderSession *session, int pre_event_seconds)
{
    // Two seconds are added to the pre-event time, so 5 gives n = 7. The upper bound takes these
    // two off first, which keeps n times the video rate within the ring's maximum.
    uint32_t n = static_cast<uint32_t>(std::clamp(pre_event_seconds, 0, static_cast<int>(kVideoRingMaxBytes / kVideoBytesPerSecond) - 2)) + 2;
    session->track[RECODER_MEDIA_TYPE_VIDEO] = rec_track_create(kVideoHeaders, n * kVideoBytesPerSecond, 0, n * 1000);
    session->track[RECODER_MEDIA_TYPE_AUDIO] = rec_track_create(kAudioHeaders, n * kAudioBytesPerSecond, 1, n * 1000);
    MEDIA_LOG("vidtrk=%p, header num=%u, buffer=%u, type=%d", static_cast<void *>(session->track[0]), kVideoHeaders,
              n * kVideoBytesPerSecond, 0);
    MEDIA_LOG("audtrk=%p, header num=%u, buffer=%u, type=%d", static_cast<void *>(session->track[1]), kAudioHeaders,
              n * kAudioBytesPerSecond, 1);
    return session->track[0] && session->track[1] ? 0 : -1;
}

RecorderSession *rec_sess_alloc(int pre_event_seconds)
{
    auto *session = new RecorderSession;
    if (rec_sess_init(session, pre_event_seconds) != 0) {
        rec_sess_free(session);
        return nullptr;
    }
    return session;
}

RecorderSession *rec_sess_create_by_size(uint32_t video_bytes, uint32_t audio_bytes, uint32_t jpeg_bytes)
{
    auto *session = new RecorderSession;
    // Sizes out of range are moved to the nearest bound and not refused: 0 gives 131072 bytes of
    // video and 8192 of audio. For JPEG, 0 means no track at all.
    video_bytes = std::clamp(video_bytes, kMinVideoBytes, kVideoRingMaxBytes);
    audio_bytes = std::clamp(audio_bytes, kMinAudioBytes, kAudioRingMaxBytes);
    jpeg_bytes = std::min(jpeg_bytes, kJpegRingMaxBytes);
    session->track[0] = rec_track_create(kVideoHeaders, video_bytes, 0, kSizedMaxTimestamp);
    session->track[1] = rec_track_create(kAudioHeaders, audio_bytes, 1, kSizedMaxTimestamp);
    if (jpeg_bytes != 0) {
        session->track[2] = rec_track_create(kVideoHeaders, jpeg_bytes, 2, kSizedMaxTimestamp);
        assert(session->track[RECODER_MEDIA_TYPE_JPEG]);
    }
    if (!session->track[0] || !session->track[1] || (jpeg_bytes != 0 && !session->track[2])) {
        rec_sess_free(session);
        return nullptr;
    }
    return session;
}

void rec_sess_free(RecorderSession *session)
{
    if (!session)
        return;
    for (RecorderTrack *track : session->track)
        rec_track_free(track);
    delete session;
}

// Does not check for room: rec_track_strip_data must have succeeded for this frame just before.
// The two calls take the mutex separately, so a track needs a single writer. The `prefix` bytes
// ahead of the payload are reserved and counted in the frame's length, but not filled here.
int rec_track_write(RecorderTrack *track, uint32_t prefix, const uint8_t *payload, uint32_t length, uint32_t timestamp,
                    const timeval &time, int key)
{
    Lock lock(track->mutex);
    // A frame's duration is the time since the frame before it. With nothing to measure from, it
    // counts as 1 ms, which also makes the total nonzero.
    uint32_t duration = track->total_duration == 0 ? 1 : timestamp - track->last_timestamp;
    track->last_timestamp = timestamp;
    uint32_t need = prefix + length;
    uint32_t r = track->data.read, w = track->data.write, size = track->data.capacity;
    // Frames are not split across the end of the ring. With a size of 1000 and the write position
    // at 900, 99 bytes go to 900, while 100 go to 0, so the write position stays below the size.
    uint32_t place = w < r ? w : (need >= size - w ? 0 : w);
    track->data.write = place + need;
    if (length)
        std::memcpy(track->data.buffer + place + prefix, payload, length);
    FrameHeader h{need, place, static_cast<uint32_t>(time.tv_sec), static_cast<uint32_t>(time.tv_usec), timestamp,
                  duration, static_cast<uint32_t>(key), 0};
    store_header(track, track->header.write, h);
    track->header.write = next_position(track->header, track->header.write);
    track->total_duration += duration;
    return 0;
}

// Drops frames from the oldest on until `needed` bytes fit in one run and a header slot is free. A
// locked frame ends this with -1, and frames dropped before it stay dropped.
int rec_track_strip_data(RecorderTrack *track, uint32_t needed)
{
    Lock lock(track->mutex);
    for (;;) {
        uint32_t r = track->data.read, w = track->data.write, size = track->data.capacity;
        // The run may lie behind the write position or in front of the read position. The extra
        // byte keeps the two from meeting while frames are held. With size 1000, read 200 and
        // write 900, a need of 200 fits neither way (1101 > 1000, 201 > 200), so the oldest frame
        // goes.
        bool fits = r <= w ? (static_cast<uint64_t>(needed) + 1 + w <= size || static_cast<uint64_t>(needed) + 1 <= r)
                           : static_cast<uint64_t>(needed) + 1 + w <= r;
        bool header_room = next_position(track->header, track->header.write) != track->header.read;
        if (fits && header_room)
            return 0;
        if (track->header.read == track->header.write) {
            if (track->total_duration != 0)
                MEDIA_LOG("data len in timestamp=%u, header read pos=%u, header write pos=%u", track->total_duration,
                          track->header.read, track->header.write);
            // An empty track is accepted even if the doubled size does not fit: in a ring of 1000,
            // a frame of 600 asks for 1200, empties the ring and is then written at 0.
            return 0;
        }
        FrameHeader oldest = header_at(track, track->header.read);
        if (oldest.lock_count != 0)
            return -1;
        track->total_duration -= oldest.duration;
        track->data.read = oldest.offset + oldest.length;
        track->header.read = next_position(track->header, track->header.read);
        // An emptied track starts again at 0, so that the next frame has the whole buffer in one
        // run.
        if (track->header.read == track->header.write)
            track->data.read = track->data.write = 0;
    }
}

int rec_sess_write_video(RecorderSession *session, uint32_t prefix, const uint8_t *payload, uint32_t length,
                         const timeval &time, int key)
{
    RecorderTrack *track = session->track[RECODER_MEDIA_TYPE_VIDEO];
    // After a write was stopped by a locked frame, frames that are not key frames are refused,
    // since they build on the lost one. The first key frame that finds room ends the block.
    if (session->video_blocked && !key)
        return -1;
    if (write_refused_size(track, prefix, length) != 0)
        return -1;
    if (rec_track_strip_data(track, strip_size(prefix, length)) != 0) {
        session->video_blocked = 1;
        return -1;
    }
    session->video_blocked = 0;
    return rec_track_write(track, prefix, payload, length, rec_timestamp_ms(time), time, key);
}

int rec_sess_write_audio(RecorderSession *session, uint32_t prefix, const uint8_t *payload, uint32_t length,
                         const timeval &time)
{
    RecorderTrack *track = session->track[RECODER_MEDIA_TYPE_AUDIO];
    // Audio pauses with blocked video, so that the recording does not go on with sound alone.
    if (session->video_blocked || write_refused_size(track, prefix, length) != 0)
        return -1;
    if (rec_track_strip_data(track, strip_size(prefix, length)) != 0)
        return -1;
    // Audio frames are stored as key frames, so searches and reads can start at any of them.
    return rec_track_write(track, prefix, payload, length, rec_timestamp_ms(time), time, 1);
}

int rec_sess_write_jpeg(RecorderSession *session, uint32_t prefix, const uint8_t *payload, uint32_t length,
                        const timeval &time, int key)
{
    RecorderTrack *track = session->track[RECODER_MEDIA_TYPE_JPEG];
    // The JPEG track is optional, unlike the other two.
    if (!track || write_refused_size(track, prefix, length) != 0)
        return -1;
    if (rec_track_strip_data(track, strip_size(prefix, length)) != 0)
        return -1;
    return rec_track_write(track, prefix, payload, length, rec_timestamp_ms(time), time, key);
}

// Locks the frame at `position`, which must be one the track holds. The old content of `pointer`
// is overwritten, so a pointer still valid has to be put back first or its lock remains. On an
// empty track the result is -1 and the pointer is invalid.
int rec_track_get_read_pointer(RecorderTrack *track, ReadPointer *pointer, uint32_t position, int keep)
{
    Lock lock(track->mutex);
    pointer->valid = 0;
    if (track->header.read == track->header.write)
        return -1;
    pointer->locked = pointer->current = position;
    add_lock(track, position, 1);
    // Counts the pointers out on the whole track, which a reset waits for; the count on the frame
    // is what the strip looks at.
    ++track->lock_users;
    pointer->keep = keep;
    pointer->valid = 1;
    return 0;
}

int rec_track_get_first_pointer(RecorderTrack *track, ReadPointer *pointer, int keep)
{
    Lock lock(track->mutex);
    return rec_track_get_read_pointer(track, pointer, track->header.read, keep);
}

// A null track or an invalid pointer is ignored, so putting a pointer back twice does no harm to
// the counts, and sessions without a JPEG track can be passed whole.
void rec_track_put_read_pointer(RecorderTrack *track, ReadPointer *pointer)
{
    if (!track || !pointer->valid)
        return;
    Lock lock(track->mutex);
    add_lock(track, pointer->locked, -1);
    --track->lock_users;
    pointer->valid = 0;
    track->released.notify_all();
}

void rec_sess_put_read_pointer(RecorderSession *session, ReadPointer pointers[kRecorderTrackCount])
{
    for (int i = 0; i < kRecorderTrackCount; ++i)
        rec_track_put_read_pointer(session->track[i], &pointers[i]);
}

// Moves to the following frame. At the newest one it returns -1 and leaves the pointer where it
// is, so the call can be repeated once more has been written.
int rec_track_next(RecorderTrack *track, ReadPointer *pointer)
{
    Lock lock(track->mutex);
    if (!pointer->valid)
        return -1;
    uint32_t next = next_position(track->header, pointer->current);
    if (next == track->header.write)
        return -1;
    // With `keep` the lock stays on the first frame, and as frames are dropped from the oldest on,
    // everything after it stays too. Without it the lock moves along and releases what was read.
    if (pointer->keep) {
        pointer->current = next;
        return 0;
    }
    add_lock(track, pointer->locked, -1);
    pointer->locked = pointer->current = next;
    add_lock(track, next, 1);
    return 0;
}

// `bytes` points into the ring and is not a copy: it holds good only while the pointer keeps the
// frame locked. Outputs passed as null are skipped.
int rec_track_get_frame(RecorderTrack *track, const ReadPointer *pointer, const uint8_t **bytes, uint32_t *length,
                        timeval *time, uint32_t *timestamp, int *key)
{
    Lock lock(track->mutex);
    if (!pointer->valid)
        return -1;
    FrameHeader h = header_at(track, pointer->current);
    if (bytes)
        *bytes = track->data.buffer + h.offset;
    if (length)
        *length = h.length;
    if (time)
        *time = time_of(h);
    if (timestamp)
        *timestamp = h.timestamp;
    if (key)
        *key = static_cast<int>(h.key);
    return 0;
}

// Finds the last key frame not later than the target, or the first key frame if all are later.
// With key frames at 10, 12 and 14 seconds, a target of 13 gives 12, 5 gives 10 and 20 gives 14.
// On success `pointer` holds a lock that the caller must put back.
int rec_track_search_timestamp(RecorderTrack *track, int keep, const timeval &target, ReadPointer *pointer,
                               timeval *found)
{
    Lock lock(track->mutex);
    MEDIA_LOG("search trk type=%d, %ld.%06ld, err=-%d usec, all data=%u/1000sec", track->type,
              static_cast<long>(target.tv_sec), static_cast<long>(target.tv_usec), 0, track->total_duration);
    ReadPointer walk{};
    if (rec_track_get_first_pointer(track, &walk, 1) != 0) {
        MEDIA_LOG("search failed due to init pointer failed");
        return -1;
    }
    bool have = false;
    uint32_t candidate = 0;
    do {
        FrameHeader h = header_at(track, walk.current);
        // In a do-while loop `continue` goes to the condition, so the walk still moves on.
        if (!h.key)
            continue;
        if (!have) {
            have = true;
            candidate = walk.current;
            continue;
        }
        if (compare_time(h.sec, h.usec, target) > 0)
            break;
        candidate = walk.current;
    } while (rec_track_next(track, &walk) == 0);
    if (!have) {
        rec_track_put_read_pointer(track, &walk);
        return -1;
    }
    FrameHeader chosen = header_at(track, candidate);
    time_t seconds = chosen.sec;
    char when[32] = "";
    tm local{};
    if (localtime_r(&seconds, &local))
        asctime_r(&local, when);
    when[strcspn(when, "\n")] = '\0';
    MEDIA_LOG("type=%d, first pos=%u, this frame pos=%u, timestamp=%u.%u, asctime=%s", track->type, walk.locked,
              candidate, chosen.sec, chosen.usec, when);
    rec_track_get_read_pointer(track, pointer, candidate, keep);
    rec_track_put_read_pointer(track, &walk);
    if (found)
        *found = time_of(chosen);
    return 0;
}

// JPEG is looked up alone, even if other bits are set. The pointers are cleared first, so they
// must not hold locks on entry.
int rec_sess_get_read_pointer(RecorderSession *session, int mask, int keep, const timeval &target,
                              ReadPointer pointers[kRecorderTrackCount], timeval *found)
{
    for (int i = 0; i < kRecorderTrackCount; ++i)
        pointers[i] = ReadPointer{};
    timeval video_found{};
    if (mask & kReadJpeg) {
        if (!session->track[RECODER_MEDIA_TYPE_JPEG]) {
            MEDIA_LOG("jpeg buffer is not allocated");
            return -1;
        }
        return rec_track_search_timestamp(session->track[2], keep, target, &pointers[2], found);
    }
    if (mask & kReadVideo) {
        if (rec_track_search_timestamp(session->track[0], keep, target, &pointers[0], &video_found) != 0)
            return -1;
        if (found)
            *found = video_found;
        // Audio is searched from the time video was found at, not from the target, so both start
        // together. Missing audio does not fail the call; its pointer just stays invalid.
        if (mask & kReadAudio) {
            timeval audio_found{};
            if (rec_track_search_timestamp(session->track[1], keep, video_found, &pointers[1], &audio_found) == 0 &&
                audio_found.tv_sec != video_found.tv_sec)
                MEDIA_LOG("a/v are not sync, v=%ld, a=%ld, diff=%ld", static_cast<long>(video_found.tv_sec),
                          static_cast<long>(audio_found.tv_sec), static_cast<long>(video_found.tv_sec - audio_found.tv_sec));
        }
        return 0;
    }
    if (mask & kReadAudio)
        return rec_track_search_timestamp(session->track[1], keep, target, &pointers[1], found);
    return -1;
}

// Delivers the newest `window_ms` of the track, beginning at a key frame, and returns the
// milliseconds delivered. The mutex is held during the callbacks, so a slow callback holds up the
// writer.
uint32_t rec_track_read(RecorderTrack *track, RecorderFrameCallback callback, void *arg, uint32_t window_ms)
{
    Lock lock(track->mutex);
    ReadPointer walk{};
    MEDIA_LOG("prebuf timestamp=%u, data timestamp=%u", window_ms, track->total_duration);
    if (rec_track_get_first_pointer(track, &walk, 1) != 0)
        return 0;
    uint32_t remaining = track->total_duration;
    uint32_t delivered = 0;
    bool started = false;
    do {
        FrameHeader h = header_at(track, walk.current);
        // `remaining` is the time from this frame to the end. With 10000 ms held and a window of
        // 3000, frames are skipped until 3000 or less remain, and then up to the next key frame.
        if (window_ms >= remaining && (started || h.key)) {
            started = true;
            delivered += h.duration;
            timeval time = time_of(h);
            if (callback(arg, track->type, track->data.buffer + h.offset, h.length, h.timestamp, &time,
                         static_cast<int>(h.key)) != 0)
                break;
        }
        remaining -= h.duration;
    } while (rec_track_next(track, &walk) == 0);
    rec_track_put_read_pointer(track, &walk);
    return delivered;
}

uint32_t rec_sess_read(RecorderSession *session, int mask, RecorderFrameCallback callback, void *arg, int seconds)
{
    // The bound gives 4,000,000,000 ms, still below the 32-bit limit of 4,294,967,295; negative
    // seconds become 0.
    uint32_t window = static_cast<uint32_t>(std::clamp(seconds, 0, 4000000)) * 1000; // no wrap
    uint32_t video = 0;
    if (mask & kReadVideo)
        video = rec_track_read(session->track[0], callback, arg, window);
    if (!(mask & kReadAudio))
        return video;
    if (mask & kReadVideo) {
        if (video == 0)
            return 0;
        // Audio gets the length that video really delivered: if 5 seconds were asked for but the
        // key frame lay 3200 ms before the end, audio covers 3200 ms as well.
        rec_track_read(session->track[1], callback, arg, video);
    } else {
        rec_track_read(session->track[1], callback, arg, window);
    }
    return video;
}

// Delivers frames from the pointer on and leaves it at the next one to deliver. Returns 1 when the
// stop time is reached, 0 when frames run out or the callback returns a positive value, and -1
// when it returns a negative one. Callers must not hold the track's mutex: it is recursive, so the
// unlock before the callback would not release it.
int rec_track_read2(RecorderTrack *track, ReadPointer *pointer, const timeval *stop, RecorderFrameCallback callback,
                    void *arg, timeval *last, int key_stop)
{
    std::unique_lock lock(track->mutex);
    if (!pointer->valid || pointer->current == track->header.write)
        return 0;
    for (;;) {
        FrameHeader h = header_at(track, pointer->current);
        timeval time = time_of(h);
        // Set before the stop check, so after a stop it is the time of the frame that was not
        // delivered.
        if (last)
            *last = time;
        // A null or all-zero stop means no limit. For a stop at 100.5 seconds, `key_stop` ends at
        // a key frame of 100.2, since only whole seconds count; JPEG ends at the first frame of
        // second 101, and other tracks at the first frame later than 100.5.
        if (stop && (stop->tv_sec || stop->tv_usec)) {
            bool match = false;
            if (key_stop)
                match = h.key && h.sec >= static_cast<uint32_t>(stop->tv_sec);
            else if (track->type == RECODER_MEDIA_TYPE_JPEG)
                match = h.sec > static_cast<uint32_t>(stop->tv_sec);
            else
                match = compare_time(h.sec, h.usec, *stop) > 0;
            if (match) {
                if (key_stop)
                    MEDIA_LOG("trk type=%d, stop condition is match(i)", track->type);
                else
                    MEDIA_LOG("trk type=%d, stop condition is match", track->type);
                return 1;
            }
        }
        // A second lock on the same frame keeps its bytes in place after `pointer` has moved on,
        // and remembers where to return to if the callback refuses the frame.
        ReadPointer back{};
        rec_track_get_read_pointer(track, &back, pointer->locked, static_cast<int>(pointer->keep));
        back.current = pointer->current;
        // The newest frame is not delivered until another follows it, so the pointer has a frame
        // to stand on between calls.
        if (rec_track_next(track, pointer) != 0) {
            rec_track_put_read_pointer(track, &back);
            return 0;
        }
        const uint8_t *bytes = track->data.buffer + h.offset;
        lock.unlock(); // the lock count on the frame keeps it in place
        int result = callback(arg, track->type, bytes, h.length, h.timestamp, &time, static_cast<int>(h.key));
        lock.lock();
        if (result != 0) {
            // The lock on the next frame is given up and the saved one takes over, so the refused
            // frame is offered again by the next call.
            rec_track_put_read_pointer(track, pointer);
            *pointer = back;
            return result < 0 ? -1 : 0;
        }
        rec_track_put_read_pointer(track, &back);
        if (pointer->current == track->header.write)
            return 0;
    }
}

// Reads video first, because its outcome sets the end for audio. The audio result is not reported.
int rec_sess_read2(RecorderSession *session, ReadPointer pointers[kRecorderTrackCount], RecorderFrameCallback callback,
                   void *arg, const timeval *stop, timeval *last, int key_stop)
{
    int result = -1;
    timeval video_last{};
    if (pointers[0].valid)
        result = rec_track_read2(session->track[0], &pointers[0], stop, callback, arg, &video_last, key_stop);
    if (last && pointers[0].valid)
        *last = video_last;
    if (pointers[2].valid && session->track[2])
        result = rec_track_read2(session->track[2], &pointers[2], stop, callback, arg, last, key_stop);
    if (pointers[1].valid) {
        // When video has stopped, audio runs up to the time of the frame video stopped at, which
        // may be later than the requested stop.
        const timeval *audio_stop = (pointers[0].valid && result == 1) ? &video_last : stop;
        rec_track_read2(session->track[1], &pointers[1], audio_stop, callback, arg, nullptr, key_stop);
    }
    return result;
}

// Empties the track once the last pointer on it is put back. A thread that still holds one itself
// must put it back before the call, or it would wait for itself.
void rec_track_reset_data(RecorderTrack *track)
{
    std::unique_lock lock(track->mutex);
    while (track->lock_users > 0) {
        MEDIA_LOG("trk %d, lock_users=%d", track->type, track->lock_users);
        track->released.wait(lock);
    }
    MEDIA_LOG("reset trk %d, lock_users=%d", track->type, track->lock_users);
    track->header.read = track->header.write = 0;
    track->data.read = track->data.write = 0;
    track->total_duration = 0;
}

void rec_sess_reset_data(RecorderSession *session)
{
    rec_track_reset_data(session->track[0]);
    rec_track_reset_data(session->track[1]);
    session->video_blocked = 0;
}

RecorderTrackUsage rec_track_usage(RecorderTrack *track)
{
    Lock lock(track->mutex);
    const RecorderRing &d = track->data;
    const RecorderRing &h = track->header;
    // Leaves out the byte that is kept free: with a capacity of 1000, an empty ring has 999 free,
    // and read 200 with write 900 gives 299.
    uint32_t free_bytes = (d.read + d.capacity - d.write - 1) % d.capacity;
    RecorderTrackUsage usage{};
    usage.frames = (h.write + h.capacity - h.read + 1) % h.capacity;
    usage.free_kbytes = free_bytes / 1024.0;
    usage.used_kbytes = (d.capacity - free_bytes) / 1024.0;
    usage.seconds = track->total_duration / 1000.0;
    return usage;
}

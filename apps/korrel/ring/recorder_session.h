// Recorder sessions: the pre-event memory of one stream profile. A session holds up to
// three tracks (video, audio, JPEG); each track is a ring of fixed-size frame headers over
// a ring of frame bytes. The packet pump writes every live frame; sink tasks attach read
// pointers to find where a clip starts and to follow the frames after it. A frame that a
// read pointer holds is never overwritten: the writer drops the oldest frames to make
// room and gives up when the oldest one is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/time.h>

enum RecorderMediaType { RECODER_MEDIA_TYPE_VIDEO = 0, RECODER_MEDIA_TYPE_AUDIO = 1, RECODER_MEDIA_TYPE_JPEG = 2 };
inline constexpr int kRecorderTrackCount = 3;
// Session read masks.
inline constexpr int kReadVideo = 1, kReadAudio = 2, kReadJpeg = 4;

struct RecorderRing {
    uint8_t *buffer = nullptr;
    uint32_t capacity = 0;     // elements
    uint32_t element_size = 0; // 32 for headers, 1 for data
    uint32_t read = 0;
    uint32_t write = 0;
};

struct FrameHeader {
    uint32_t length; // bytes in the data ring (prefix + payload)
    uint32_t offset;
    uint32_t sec;
    uint32_t usec;
    uint32_t timestamp; // milliseconds, wraps modulo 2^32
    uint32_t duration;  // milliseconds since the previous frame of the track
    uint32_t key;
    uint32_t lock_count; // read pointers holding this frame
};
static_assert(sizeof(FrameHeader) == 32);

struct RecorderTrack {
    std::recursive_mutex mutex;
    int type = 0;
    RecorderRing header;
    RecorderRing data;
    uint32_t total_duration = 0;
    uint32_t max_timestamp = 0; // kept for information only
    uint32_t last_timestamp = 0;
    std::condition_variable_any released; // signalled whenever a read pointer is released
    int32_t lock_users = 0;
};

struct RecorderSession {
    std::mutex mutex;
    std::condition_variable cond;
    int video_blocked = 0;
    RecorderTrack *track[kRecorderTrackCount] = {};
};

struct ReadPointer {
    uint32_t locked;
    uint32_t current;
    uint32_t keep;
    uint32_t valid;
};

// How frames leave a track; the bytes stay valid while the callback runs.
using RecorderFrameCallback = int (*)(void *arg, int type, const uint8_t *bytes, uint32_t length, uint32_t timestamp,
                                      const timeval *time, int key);

// Ring sizes of a session whose creator asked for 0: enough for the pre-event time
// (at least 10 s) at the camera's highest bit rates.
inline constexpr uint32_t kVideoBytesPerSecond = 524288;
inline constexpr uint32_t kAudioBytesPerSecond = 4096;
inline constexpr uint32_t kMinDefaultPreEvent = 10;
// A ring never takes more than these bytes, whatever size its creator asked for (a line
// of the own line file, a pre-event time): a little over 120 s of video at the rate above.
inline constexpr uint32_t kVideoRingMaxBytes = 64u << 20;
inline constexpr uint32_t kAudioRingMaxBytes = 2u << 20;
inline constexpr uint32_t kJpegRingMaxBytes = 16u << 20;
uint32_t rec_sess_default_video_size(int pre_event_seconds);
uint32_t rec_sess_default_audio_size(int pre_event_seconds);

RecorderTrack *rec_track_create(uint32_t headers, uint32_t bytes, int type, uint32_t max_timestamp);
void rec_track_free(RecorderTrack *track);
void rec_ring_free(RecorderRing *ring);
int rec_sess_init(RecorderSession *session, int pre_event_seconds);
RecorderSession *rec_sess_alloc(int pre_event_seconds);
RecorderSession *rec_sess_create_by_size(uint32_t video_bytes, uint32_t audio_bytes, uint32_t jpeg_bytes);
void rec_sess_free(RecorderSession *session);

// The frame's timestamp in milliseconds (seconds * 1000 plus rounded microseconds, wrapping).
uint32_t rec_timestamp_ms(const timeval &time);

int rec_track_write(RecorderTrack *track, uint32_t prefix, const uint8_t *payload, uint32_t length, uint32_t timestamp,
                    const timeval &time, int key);
int rec_track_strip_data(RecorderTrack *track, uint32_t needed);
int rec_sess_write_video(RecorderSession *session, uint32_t prefix, const uint8_t *payload, uint32_t length,
                         const timeval &time, int key);
int rec_sess_write_audio(RecorderSession *session, uint32_t prefix, const uint8_t *payload, uint32_t length,
                         const timeval &time);
int rec_sess_write_jpeg(RecorderSession *session, uint32_t prefix, const uint8_t *payload, uint32_t length,
                        const timeval &time, int key);

int rec_track_get_read_pointer(RecorderTrack *track, ReadPointer *pointer, uint32_t position, int keep);
int rec_track_get_first_pointer(RecorderTrack *track, ReadPointer *pointer, int keep);
void rec_track_put_read_pointer(RecorderTrack *track, ReadPointer *pointer);
void rec_sess_put_read_pointer(RecorderSession *session, ReadPointer pointers[kRecorderTrackCount]);
int rec_track_next(RecorderTrack *track, ReadPointer *pointer);
int rec_track_get_frame(RecorderTrack *track, const ReadPointer *pointer, const uint8_t **bytes, uint32_t *length,
                        timeval *time, uint32_t *timestamp, int *key);

int rec_track_search_timestamp(RecorderTrack *track, int keep, const timeval &target, ReadPointer *pointer,
                               timeval *found);
int rec_sess_get_read_pointer(RecorderSession *session, int mask, int keep, const timeval &target,
                              ReadPointer pointers[kRecorderTrackCount], timeval *found);

uint32_t rec_track_read(RecorderTrack *track, RecorderFrameCallback callback, void *arg, uint32_t window_ms);
uint32_t rec_sess_read(RecorderSession *session, int mask, RecorderFrameCallback callback, void *arg, int seconds);
int rec_track_read2(RecorderTrack *track, ReadPointer *pointer, const timeval *stop, RecorderFrameCallback callback,
                    void *arg, timeval *last, int key_stop);
int rec_sess_read2(RecorderSession *session, ReadPointer pointers[kRecorderTrackCount], RecorderFrameCallback callback,
                   void *arg, const timeval *stop, timeval *last, int key_stop);

void rec_track_reset_data(RecorderTrack *track);
void rec_sess_reset_data(RecorderSession *session);

// Fill figures of one track for the session dump: frames is one more than the headers held.
struct RecorderTrackUsage {
    uint32_t frames;
    double used_kbytes;
    double free_kbytes;
    double seconds;
};
RecorderTrackUsage rec_track_usage(RecorderTrack *track);

// The encoder framework: view areas, encoder profiles and their stream clients, the
// matching of a stream request to a profile, and the helpers the command language and
// the encoder threads share.
//
// Lock order everywhere: the global encoder mutex, then a view area's mutex, then a
// profile's mutex. An encoder thread holds its view area's and its profile's mutex for
// a whole pass and never takes the global one.
#pragma once

#include "encoder_client.h"
#include "encoder_codec.h"
#include "frame_rate_control.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

struct InitOpt;
struct VideoContext;
struct VideoStreamOpt;
struct VideoPlatform;

struct ViewArea;

struct EncoderProfile {
    int32_t index;    // view area of the request; names the thread "video-N"
    int32_t bufIndex;
    int32_t applied_crop_x, applied_crop_y;
    FrameRateControl *frame_rate;
    int32_t bEncode;
    int32_t force_key_frame;
    int32_t pending_snapshots;
    int32_t snapshot_failures; // consecutive failed Snapshot calls
    int32_t osd;
    EncoderCodec *codec;
    ViewArea *view_area;
    EncoderContext context;
    EncoderContext *pending_options; // live changes for the next pass, or null
    ClientInfo *clients;
    int32_t client_count, started_count;
    int32_t remove_flag;
    std::atomic<int32_t> quit; // set to end the profile
    std::mutex mutex;          // client list and counts
    time_t last_frame_time;
    EncoderProfile *next;
};

struct ViewArea {
    int32_t pid;
    VideoContext *config; // the video side it belongs to (set by its first request)
    uintptr_t reserved1, reserved2;
    std::atomic<int32_t> initialised;
    uintptr_t memmgr;
    int32_t osd_references; // references this view area holds on the on-screen display
    char osd_text[128];
    std::atomic<int32_t> total_clients; // read without a lock for the client limit
    int32_t captured_width, captured_height;
    int32_t crop_width, crop_height;
    int32_t crop_x, crop_y;
    EncoderProfile *profiles;
    std::mutex mutex; // profile list and everything a profile's pass touches
    int32_t capture_width, capture_height, size2_width, size2_height;
    int32_t init_crop_x, init_crop_y, frame_buffer_size;
    std::atomic<int32_t> ptz_index;
    std::atomic<int32_t> pending_eptz; // 0 none
    std::atomic<int32_t> pan_speed, tilt_speed, zoom_speed;
    int32_t target_x, target_y, target_width, target_height;
    std::atomic<int32_t> moving;
};

// The global encoder mutex (first in the lock order).
std::mutex &videod_encoder_mutex();

// Hands a stream connection to the first matching profile of the view area or a new
// one. 0 when the connection was taken (or answered and closed); -1 when the caller
// must close it.
int Videod_Encoder_Add_Client(ViewArea *area, InitOpt *opt, int silent);
// First use of a view area: sizes and crop from the request. 0.
int Videod_Encoder_Initial(ViewArea *area, const InitOpt *opt);
// Whether a request joins a running profile.
bool videod_encoder_profile_matches(const EncoderProfile &profile, const VideoStreamOpt &request);
// Clients of one view area, and of all view areas of the configuration.
int Videod_Encoder_Clients(const ViewArea *area);
int Videod_Encoder_Total_Clients(const VideoContext &video);
// Sets the quit flag of every profile of the view area; they end within one pass.
void Videod_Encoder_End_Profiles(ViewArea *area);
// Ends every profile of every view area and waits (bounded) until no encoder thread runs.
void Videod_Encoder_End_All(const VideoContext &video);
// Number of encoder threads still running.
int Videod_Encoder_Running_Threads();
// Crop position from stored settings, each rounded up to a multiple of 16.
void Videod_Encoder_Crop_From_Settings(ViewArea *area, const VideoStreamOpt &settings);
// On-screen text of the view area from the set_osd switches.
void Videod_Encoder_OSD_Text(ViewArea *area, const char *title, int title_on, int date_on);
// The view area takes a reference on the on-screen display service.
void Videod_Encoder_OSD_Register(ViewArea *area, const VideoPlatform *platform);
// Profile and client lines of the state dump.
void Videod_Encoder_Dump(ViewArea *area);
// The state dump: the lines of every view area of the video side.
void Videod_Encoder_Dump_All(const VideoContext &video);

// Helpers of the profile's own pass, called with its view area's and its mutex held.
void videod_encoder_unlink_profile(EncoderProfile *profile);
// Releases the codec and the frame-rate control and frees the profile.
void videod_encoder_free_profile(EncoderProfile *profile);

// Encoder thread body and the helpers it uses (encoder_thread.cpp).
void *Videod_Encoder_Thread(void *profile);
void Videod_Encoder_ePTZ(ViewArea *area, EncoderProfile *profile);
// Bookkeeping of running encoder threads (Videod_Encoder_End_All waits for them).
void videod_encoder_thread_started();
void videod_encoder_thread_ended();

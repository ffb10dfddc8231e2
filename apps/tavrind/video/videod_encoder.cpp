// The encoder framework: a stream request joins the first matching profile of its view
// area or creates one with its own encoder thread; the clients of a profile share its
// frames.
#include "videod_encoder.h"

#include "unix_socket.h"

#include "video_stream_opt.h"
#include "video_context.h"
#include "videod_clock.h"
#include "video_platform.h"
#include "camera_log.h"
#include "video_request.h"

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Routes each stream request to an encoder profile. Videod_Encoder_Add_Client waits for ending
// profiles, locks, sets the view area up on first use and searches its list for a match; without
// one it builds a profile through the codec's Init, links it, lets the client join and then starts
// a thread. Ending works by flag: Videod_Encoder_End_Profiles sets quit, and
// Videod_Encoder_End_All polls running_threads until it reaches zero or the time is up. The other
// functions set crop and on-screen text under the area's mutex, or log the state.
std::atomic<int> running_threads{0};

// The crop position comes from the configuration: near the 32-bit limit there is no
// multiple of 16 above it, and the largest one below stands in.
int round_up_16(int value)
{
    // This is 2147483632, so a value such as 2147483640 is cut to it instead of overflowing in
    // value + 15. Below the limit 17 gives 32 and 16 stays 16.
    constexpr int kLargest = INT32_MAX / 16 * 16;
    return value > kLargest ? kLargest : value == 0 ? 0 : (value + 15) / 16 * 16;
}

// Sets up a new profile from the request; false when the codec is missing or fails.
bool setup_profile(EncoderProfile *profile, ViewArea *area, const VideoStreamOpt &settings)
{
    profile->osd = settings.osd;
    // A size in the request is only logged here, not refused: the same settings go on to the
    // codec's Init.
    if (settings.width != 0 || settings.height != 0 || settings.req_width != 0 || settings.req_height != 0)
        VLOG(0, "Resize Library is not supported!!\n");
    profile->codec = Videod_Encoder_Find_Codec(settings.codec);
    if (profile->codec == nullptr || profile->codec->Init == nullptr)
        return false;
    if (profile->codec->Init(&profile->context, area->memmgr, &settings) != 0) {
        profile->codec = nullptr; // nothing to release
        return false;
    }
    // Written after Init, so the requested fps stands in the context whatever Init left there;
    // Videod_Encoder_Add_Client builds the frame-rate control from it.
    profile->context.dwFrameRate = static_cast<uint32_t>(settings.fps);
    profile->bufIndex = settings.bufIndex;
    profile->index = settings.index;
    profile->last_frame_time = videod_clock_seconds();
    return true;
}

// Fills an unset captured size from the codec's context before logging it. Unset means that width
// and height are both 0; a size known from the first request or an earlier profile is kept.
void note_resize_info(ViewArea *area, EncoderProfile *profile)
{
    if (area->captured_width == 0 && area->captured_height == 0) {
        area->captured_width = static_cast<int32_t>(profile->context.width);
        area->captured_height = static_cast<int32_t>(profile->context.height);
    }
    VLOG(0, "======== Resize infos ========\n");
    VLOG(0, "[VENC_ENCODER] Should Resized ? %s\n", "No");
    VLOG(0, "[VENC_ENCODER] Captured size W x H: %u x %u\n", static_cast<unsigned>(area->captured_width),
         static_cast<unsigned>(area->captured_height));
    VLOG(0, "[VENC_ENCODER] Request sizepad W x H: %u x %u\n", profile->context.width, profile->context.height);
    VLOG(0, "==============================\n");
}

// Called with the area's mutex held. Adding A without text, B with text and C without text gives
// the order C, A, B; the search takes the first match, so a snapshot then lands on C.
void insert_profile(ViewArea *area, EncoderProfile *profile)
{
    // Profiles without on-screen text come first, so snapshots join one of them.
    if (profile->osd == 0) {
        profile->next = area->profiles;
        area->profiles = profile;
        return;
    }
    // Walking the address of each link lets one store serve both an empty list and the end of a
    // longer one.
    EncoderProfile **link = &area->profiles;
    while (*link != nullptr)
        link = &(*link)->next;
    profile->next = nullptr;
    *link = profile;
}

} // namespace

std::mutex &videod_encoder_mutex()
{
    // Built at the first call, and only once even when several threads make that call together.
    static std::mutex mutex;
    return mutex;
}

// Snapshot and single requests match whatever the codec or size. For others the codec name and the
// size must be equal, while a bitrate or JPEG quality of 0 means no preference: a request with
// bitrate 0 joins a profile running at 2000000, one asking for 1000000 does not. The quit flag is
// not looked at here, so the caller has to test it.
bool videod_encoder_profile_matches(const EncoderProfile &profile, const VideoStreamOpt &request)
{
    if (request.snap != 0 || request.single != 0)
        return true;
    const EncoderContext &context = profile.context;
    if (profile.codec == nullptr || std::strcmp(profile.codec->name, request.codec) != 0)
        return false;
    if (request.bitrate != 0 && static_cast<uint32_t>(request.bitrate) != context.dwBitRate)
        return false;
    if (request.jpeg_quality != 0 && request.jpeg_quality != context.jpeg_quality)
        return false;
    // The size has no such wildcard: a req_width of 0 matches only a context whose width is 0.
    return context.width == static_cast<uint32_t>(request.req_width) &&
           context.height == static_cast<uint32_t>(request.req_height);
}

// Videod_Encoder_Add_Client calls this with the area's mutex held while initialised is 0, then
// sets the flag, so later requests do not reset the sizes and crop.
int Videod_Encoder_Initial(ViewArea *area, const InitOpt *opt)
{
    const VideoStreamOpt &settings = opt->stream;
    area->pid = getpid();
    area->config = opt->config;
    area->reserved1 = opt->reserved1;
    area->reserved2 = opt->reserved2;
    area->memmgr = opt->memmgr;
    area->crop_x = round_up_16(settings.crop_x);
    area->crop_y = round_up_16(settings.crop_y);
    // A captured size already present wins over the request's. When the request gives 0 x 0 as
    // well, the size stays unset until note_resize_info takes it from a codec context.
    if (area->captured_width == 0 && area->captured_height == 0) {
        area->captured_width = settings.width;
        area->captured_height = settings.height;
    }
    area->crop_width = area->captured_width;
    area->crop_height = area->captured_height;
    area->capture_width = opt->capture_width;
    area->capture_height = opt->capture_height;
    area->size2_width = opt->size2_width;
    area->size2_height = opt->size2_height;
    area->init_crop_x = opt->crop_x;
    area->init_crop_y = opt->crop_y;
    area->frame_buffer_size = opt->frame_buffer_size;
    VLOG(0, "Videod_Encoder_Initial is successful!!\n");
    return 0;
}

namespace {

// Holds the area's mutex for one look only, so that the ending threads can take it while
// wait_for_ending_profiles sleeps.
bool has_ending_profile(ViewArea *area)
{
    std::lock_guard lock(area->mutex);
    for (EncoderProfile *p = area->profiles; p != nullptr; p = p->next) {
        if (p->quit != 0)
            return true;
    }
    return false;
}

// Profiles of the area that are ending (a reload, a new capture rate) still hold the
// image's encoder until their threads finish their pass: a new profile could not start
// before, so a request waits for them, for a bounded time.
void wait_for_ending_profiles(ViewArea *area)
{
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    // After the deadline the request goes on anyway, and the quit test in the search keeps it off
    // profiles that are still ending.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (has_ending_profile(area) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

// The client record belongs to this function until encoder_client_join takes it; each failure
// before that point frees it here.
int Videod_Encoder_Add_Client(ViewArea *area, InitOpt *opt, int silent)
{
    auto *client = new (std::nothrow) ClientInfo{};
    if (client == nullptr) {
        VLOG_RAW(kLogAlways, "=====> %s %d: malloc new client info failed.(%s)\n", __func__, __LINE__,
                 std::strerror(errno));
        return -1;
    }
    client->bSilent = silent;
    // Must come before the locks below: an ending thread needs the area's mutex to finish its
    // pass, and has_ending_profile takes that mutex itself.
    if (area != nullptr)
        wait_for_ending_profiles(area);

    // Both this and the area's mutex are held until the return, so of two equal requests arriving
    // together the second finds the profile made by the first instead of creating another.
    std::lock_guard global(videod_encoder_mutex());
    if (area == nullptr || opt == nullptr) {
        VLOG_RAW(kLogAlways, "=====> %s %d: invalid parameters: ptViewArea(%p), ptInitOpt(%p)\n", __func__, __LINE__,
                 static_cast<void *>(area), static_cast<void *>(opt));
        encoder_client_free(client);
        return -1;
    }
    std::lock_guard area_lock(area->mutex);
    if (!area->initialised) {
        Videod_Encoder_Initial(area, opt);
        area->initialised = 1;
    }
    const VideoStreamOpt &settings = opt->stream;

    EncoderProfile *profile = nullptr;
    for (EncoderProfile *p = area->profiles; p != nullptr; p = p->next) {
        // A profile that is ending takes no new clients.
        if (p->quit == 0 && videod_encoder_profile_matches(*p, settings)) {
            profile = p;
            // A snapshot can join a profile made for another request, so its quality goes into the
            // shared context, where the latest snapshot request's value stands.
            if (settings.snap != 0 || settings.single != 0)
                profile->context.snapshot_quality = settings.squality;
            break;
        }
    }

    bool created = false;
    if (profile == nullptr) {
        // The parentheses zero the record first: pointers start null and counts at 0, which
        // videod_encoder_free_profile relies on when the setup stops part way.
        profile = new (std::nothrow) EncoderProfile();
        if (profile == nullptr) {
            VLOG_RAW(kLogAlways, "=====> %s %d: malloc failed.(%s)\n", __func__, __LINE__, std::strerror(errno));
            encoder_client_free(client);
            return -1;
        }
        profile->view_area = area;
        if (!setup_profile(profile, area, settings)) {
            VLOG_RAW(kLogAlways, "=====> %s %d: encoder init profile failed.\n", __func__, __LINE__);
            videod_encoder_free_profile(profile);
            encoder_client_free(client);
            return -1;
        }
        profile->frame_rate = frame_rate_control_create(static_cast<int>(profile->context.dwFrameRate));
        if (profile->frame_rate == nullptr) {
            VLOG(kLogAlways, "[VENC_ENCODER] Initial Frame rate control object fail !!\n");
            VLOG_RAW(kLogAlways, "=====> %s %d: encoder init framerate contrl failed.\n", __func__, __LINE__);
            videod_encoder_free_profile(profile);
            encoder_client_free(client);
            return -1;
        }
        note_resize_info(area, profile);
        // Linked only after the codec and the frame-rate control are ready, so the failures above
        // have nothing to unlink.
        insert_profile(area, profile);
        if (settings.bufIndex >= 0)
            profile->bufIndex = settings.bufIndex;
        created = true;
    }

    {
        // For a new profile the join happens before its thread exists, so the first pass already
        // finds the client.
        std::lock_guard profile_lock(profile->mutex);
        encoder_client_join(profile, client, *opt);
    }

    if (created) {
        bool started = false;
        // The join can leave the list empty. Then no thread is started, the profile is taken apart
        // below, and the result is 0 because no client is left to hand back.
        if (profile->clients != nullptr) {
            // Counted before the thread is created, so that Videod_Encoder_End_All cannot read
            // zero while one is starting; a failed creation takes the count back.
            videod_encoder_thread_started();
            pthread_t thread;
            started = pthread_create(&thread, nullptr, Videod_Encoder_Thread, profile) == 0;
            if (!started) {
                VLOG_RAW(kLogAlways, "=====> %s %d: create encoder thread failed.\n", __func__, __LINE__);
                videod_encoder_thread_ended();
            }
        }
        if (!started) {
            // No thread serves the profile: take it apart again. The connection of a
            // client still in it is closed by the caller.
            videod_encoder_unlink_profile(profile);
            // Read before the list is freed, because it decides the result: -1 leaves the
            // connection to the caller, 0 tells it to keep its hands off.
            bool had_client = profile->clients != nullptr;
            for (ClientInfo *c = profile->clients; c != nullptr;) {
                ClientInfo *next = c->next;
                // Takes the freed client out of the count that the stream client limit is checked
                // against.
                --area->total_clients;
                encoder_client_free(c);
                c = next;
            }
            profile->clients = nullptr;
            videod_encoder_free_profile(profile);
            return had_client ? -1 : 0;
        }
    }
    return 0;
}

int Videod_Encoder_Clients(const ViewArea *area) { return area == nullptr ? 0 : area->total_clients.load(); }

// Adds the counts up without a lock, so the total can be a moment old. Null view areas, or a null
// table of them, count as 0.
int Videod_Encoder_Total_Clients(const VideoContext &video)
{
    int total = 0;
    for (int i = 0; i < video.image_count && video.view_areas != nullptr; ++i)
        total += Videod_Encoder_Clients(video.view_areas[i]);
    return total;
}

// Only sets the flags; the profiles stay linked. The global mutex makes this wait for a
// Videod_Encoder_Add_Client in progress, so a profile it has just linked is flagged too.
void Videod_Encoder_End_Profiles(ViewArea *area)
{
    if (area == nullptr)
        return;
    std::lock_guard global(videod_encoder_mutex());
    std::lock_guard area_lock(area->mutex);
    for (EncoderProfile *p = area->profiles; p != nullptr; p = p->next)
        p->quit = 1;
}

void Videod_Encoder_End_All(const VideoContext &video)
{
    for (int i = 0; i < video.image_count && video.view_areas != nullptr; ++i)
        Videod_Encoder_End_Profiles(video.view_areas[i]);
    // Each thread ends within one pass; a pass can wait on a slow client for a few
    // seconds, so allow well beyond that.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // No lock is held while waiting, since the threads need their area's mutex to finish. The wait
    // can run out with threads still alive; Videod_Encoder_Running_Threads tells whether it did.
    while (running_threads.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int Videod_Encoder_Running_Threads() { return running_threads.load(); }
void videod_encoder_thread_started() { running_threads.fetch_add(1); }
void videod_encoder_thread_ended() { running_threads.fetch_sub(1); }

// A thread holds the area's mutex for a whole pass, so x and y change together between passes, and
// this call may have to wait for one to end.
void Videod_Encoder_Crop_From_Settings(ViewArea *area, const VideoStreamOpt &settings)
{
    std::lock_guard lock(area->mutex);
    area->crop_x = round_up_16(settings.crop_x);
    area->crop_y = round_up_16(settings.crop_y);
}

// Composes the text in a local buffer and copies it under the lock, so a pass cannot meet it half
// written. The title "none", in upper or lower case, counts as no title, and a switch counts as on
// only at 1. Title "Door" with both on gives "Door %F %H:%M:%S".
void Videod_Encoder_OSD_Text(ViewArea *area, const char *title, int title_on, int date_on)
{
    char text[sizeof area->osd_text] = "";
    if (title_on == 1 && title != nullptr && title[0] != '\0' && strcasecmp(title, "none") != 0)
        std::snprintf(text, sizeof text, "%s", title);
    if (date_on == 1) {
        std::size_t used = std::strlen(text);
        // The doubled signs store the date format itself, not a time. A title that fills 127
        // characters leaves one byte, enough for the terminator alone, so the date is dropped.
        std::snprintf(text + used, sizeof text - used, " %%F %%H:%%M:%%S");
    }
    std::lock_guard lock(area->mutex);
    std::memcpy(area->osd_text, text, sizeof text);
}

// The platform is called before the area's mutex is taken, so a slow call does not hold up the
// encoder passes.
void Videod_Encoder_OSD_Register(ViewArea *area, const VideoPlatform *platform)
{
    // The view area becomes a holder of the on-screen display; the text it composes is
    // not drawn (the display takes its texts from its own configuration).
    if (platform != nullptr && platform->Osd_Acquire != nullptr)
        platform->Osd_Acquire(area);
    std::lock_guard lock(area->mutex);
    ++area->osd_references;
}

// Takes the area's mutex and then each profile's, which follows the lock order, and keeps the
// client list still while it is printed.
void Videod_Encoder_Dump(ViewArea *area)
{
    std::lock_guard area_lock(area->mutex);
    for (EncoderProfile *p = area->profiles; p != nullptr; p = p->next) {
        std::lock_guard profile_lock(p->mutex);
        VLOG(kLogAlways, "====== Profile =======\n");
        VLOG(kLogAlways, "Codec: %s\n", p->codec ? p->codec->name : "");
        VLOG(kLogAlways, "Total Client: %d\n", p->client_count);
        VLOG(kLogAlways, "Active Client: %d\n", p->started_count);
        for (ClientInfo *c = p->clients; c != nullptr; c = c->next) {
            VLOG(kLogAlways, "   *** Client ***\n");
            VLOG(kLogAlways, "   Start: %d\n", c->bStart);
            VLOG(kLogAlways, "   fd: %d\n", c->output_fd);
            VLOG(kLogAlways, "   **************\n");
        }
        VLOG(kLogAlways, "======================\n");
    }
}

// Only takes the profile out of the list; freeing it is a separate step. A profile that is not in
// the list changes nothing.
void videod_encoder_unlink_profile(EncoderProfile *profile)
{
    for (EncoderProfile **link = &profile->view_area->profiles; *link != nullptr; link = &(*link)->next) {
        if (*link == profile) {
            *link = profile->next;
            VLOG(2, "Free Profile: %p\n", static_cast<void *>(profile));
            return;
        }
    }
}

// The profile must be unlinked and its clients already freed, since neither is done here. Release
// comes before the delete because the codec's context lies inside the profile.
void videod_encoder_free_profile(EncoderProfile *profile)
{
    if (profile->codec != nullptr && profile->codec->Release != nullptr)
        profile->codec->Release(&profile->context);
    if (profile->frame_rate != nullptr && frame_rate_control_destroy(profile->frame_rate) != 0)
        VLOG(kLogAlways, "[VENC_ENCODER] Release Frame rate control object fail !!\n");
    delete profile->pending_options;
    delete profile;
}

void Videod_Encoder_Dump_All(const VideoContext &video)
{
    for (int i = 0; i < video.image_count; ++i) {
        if (video.view_areas == nullptr || video.view_areas[i] == nullptr)
            continue;
        VLOG_RAW(kLogAlways, "View Area-%d\n", i);
        VLOG_RAW(kLogAlways, "\n");
        Videod_Encoder_Dump(video.view_areas[i]);
        VLOG_RAW(kLogAlways, "\n");
    }
}

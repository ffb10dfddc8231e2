// The profile thread's client-list helpers that the profile-update module shares, the
// application of a pending profile change, and the restart marks on the running profiles.
#include "stream_profile.h"
#include "stream_profile_update.h"

#include "stream_files.h"
#include "stream_state.h"
#include "camera_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Both defaults are binary multiples, 8 * 1024 * 1024 and 64 * 1024 * 1024, not round decimal
// numbers.
constexpr int32_t kDefaultBitRate = 8388608;     // a bit rate of 0 asks for this
constexpr int32_t kDefaultMaxBitRate = 67108864; // a maximum of 0 asks for this

// Collects what one comparison of the records asks for.
class Effects {
public:
    explicit Effects(StreamProfile *record) : record_(record) {}
    template <typename... Args>
    void send(const char *format, Args... args)
    {
        // snprintf cuts a longer command at 255 characters, so a new format has to fit in that
        // with its values filled in.
        char text[256];
        std::snprintf(text, sizeof text, format, args...);
        effects_.commands.emplace_back(text);
    }
    // The change needs a new start of the profile from a fresh configuration.
    void restart()
    {
        record_->restart = 1;
        effects_.reload = true;
    }
    // The change needs a new start of the profile only.
    void mark() { record_->restart = 1; }
    // Moves the result out, so this is the last call on the object.
    ProfileUpdateEffects take() { return std::move(effects_); }

private:
    // Not owned. The restart mark is written through it at once, while commands and reload wait in
    // effects_ for take().
    StreamProfile *record_;
    ProfileUpdateEffects effects_;
};

// Returns true only when it changed `to`, so that a caller can hang the effect of a difference on
// the call.
template <typename T>
bool copy_if_differs(T &to, const T &from)
{
    if (to == from)
        return false;
    to = from;
    return true;
}

// Both arrays must hold at least `size` bytes, because the copy takes the whole array and not just
// the text. The last byte is then forced to a terminator.
bool copy_text_if_differs(char *to, const char *from, std::size_t size)
{
    if (std::strncmp(to, from, size) == 0)
        return false;
    std::memcpy(to, from, size);
    to[size - 1] = '\0';
    return true;
}

// Rate control, quality and bit rates: one command with the updated record's settings.
void rate_step(const StreamTrack &pending, StreamTrack &record, Effects &effects)
{
    // The mode is copied first because the choice of command below goes by the record's new mode.
    if (copy_if_differs(record.bMode, pending.bMode))
        effects.restart();
    copy_text_if_differs(record.quality, pending.quality, sizeof record.quality);
    // The default is stored in place of 0, so the command carries a real number: a pending 0
    // against a record of 4000000 stores and sends 8388608.
    if (record.bitrate != pending.bitrate)
        record.bitrate = pending.bitrate == 0 ? kDefaultBitRate : pending.bitrate;
    if (record.MaxBitRate != pending.MaxBitRate)
        record.MaxBitRate = pending.MaxBitRate == 0 ? kDefaultMaxBitRate : pending.MaxBitRate;
    // The mode is tested before the codec, so a JPEG profile in CBR mode sends its bit rate and
    // not its quality.
    if (record.bMode == RATE_CBR)
        effects.send("<bMode>%d</bMode><bitrate>%d</bitrate>", record.bMode, record.bitrate);
    else if (record.codecId == CODEC_ID_JPEG)
        effects.send("<bMode>%d</bMode><quality>%s</quality>", record.bMode, record.quality);
    else
        effects.send("<bMode>%d</bMode><quality>%s</quality><bitrate>%d</bitrate><MaxBitRate>%d</MaxBitRate>",
                     record.bMode, record.quality, record.bitrate, record.MaxBitRate);
    if (record.codecId == CODEC_ID_JPEG)
        effects.restart(); // the JPEG encoder takes its settings only at its start
}

} // namespace

// Commands keep the order of the steps here. On an H.264 CBR profile, going from 25 to 10 fps and
// from 1500000 to 400000 bit/s gives the fps command, then the rate command, and no restart. The
// restart mark is set here but never cleared.
ProfileUpdateEffects stream_profile_update_apply(const StreamProfile &pending, StreamProfile *record)
{
    Effects effects(record);
    const StreamTrack &p = pending.video;
    StreamTrack &r = record->video;
    // The codec goes first because the frame rate and rate control steps below look at the
    // record's codec and must see the new one.
    if (p.codecId != r.codecId) {
        effects.send("<codec>%s</codec>", p.codecName);
        std::memcpy(r.codecName, p.codecName, sizeof r.codecName);
        r.codecId = p.codecId;
        effects.restart();
    }
    if (p.source != r.source) {
        effects.send("<source>%d</source>", p.source);
        r.source = p.source;
        effects.restart();
    }
    // A new picture size has no live command; the restarted profile picks it up.
    if (p.width != r.width || p.height != r.height) {
        r.width = p.width;
        r.height = p.height;
        effects.restart();
    }
    if (p.fps != r.fps) {
        effects.send("<fps>%d</fps>", p.fps);
        r.fps = p.fps;
        if (r.codecId == CODEC_ID_JPEG)
            effects.restart();
    }
    if (p.IFramePeriod != r.IFramePeriod) {
        effects.send("<iperiod>%f</iperiod>", static_cast<double>(p.IFramePeriod));
        r.IFramePeriod = p.IFramePeriod;
    }
    if (p.gop != r.gop) {
        effects.send("<gop>%d</gop>", p.gop);
        r.gop = p.gop;
    }
    // The four rate settings are tested together so that a change of several still gives one
    // command.
    if (p.bMode != r.bMode || std::strncmp(p.quality, r.quality, sizeof r.quality) != 0 || p.bitrate != r.bitrate ||
        p.MaxBitRate != r.MaxBitRate)
        rate_step(p, r, effects);
    if (copy_if_differs(r.osd, p.osd))
        effects.restart();
    if (copy_if_differs(record->audioOn, pending.audioOn))
        effects.mark();
    if (copy_if_differs(record->audio.source, pending.audio.source))
        effects.mark();
    if (copy_if_differs(record->authentication, pending.authentication))
        effects.restart();
    if (copy_text_if_differs(record->accessName, pending.accessName, sizeof record->accessName))
        effects.restart();
    if (copy_if_differs(record->multicast, pending.multicast))
        effects.restart();
    if (copy_if_differs(record->multicastGroup, pending.multicastGroup))
        effects.restart();
    if (copy_if_differs(record->videoPort, pending.videoPort))
        effects.restart();
    if (copy_if_differs(record->audioPort, pending.audioPort))
        effects.restart();
    if (copy_if_differs(record->ttl, pending.ttl))
        effects.restart();
    // Streaming switched off ends the profile's viewers, as its new clients are refused.
    if (copy_if_differs(record->acceptStreaming, pending.acceptStreaming) && record->acceptStreaming == 0)
        effects.restart();
    return effects.take();
}

// Returns -1 and changes nothing when the thread is in no configured slot or has no pending record
// or profile. The record lock covers the comparison and copy only, so it is not held while the
// source handles the commands.
int Stream_Profile_Update(ProfileThread *thread)
{
    int index = Stream_Find_ThreadIndex(thread);
    if (index < 0 || thread->ptModifiedInfo == nullptr || thread->profile == nullptr)
        return -1;
    ProfileUpdateEffects effects;
    {
        // Other threads read this record under the record lock (RTSP service selection).
        std::lock_guard<std::mutex> record(g_profileRecordMutex);
        effects = stream_profile_update_apply(*thread->ptModifiedInfo, thread->profile);
    }
    StreamSource *source = thread->source;
    // Without a usable source a command is logged and dropped, but the record keeps the new value.
    for (const std::string &command : effects.commands) {
        VLOG(0, "profile %d: live change %s\n", index, command.c_str());
        if (source != nullptr && source->Command != nullptr && thread->sourceData != nullptr)
            source->Command(thread->sourceData, command.c_str(), static_cast<int>(command.size()));
    }
    if (effects.reload)
        g_streamReloadPending = 1;
    // The mark may also date from before this update, so the line can appear for a change that
    // needed no restart itself.
    if (thread->profile->restart)
        VLOG(kLogAlways, "profile %d: changed settings restart it%s\n", index, effects.reload ? " (reload)" : "");
    return 0;
}

int Stream_Find_ThreadIndex(const ProfileThread *thread)
{
    // Without this test a null thread would match the first empty slot and return its index.
    if (thread == nullptr)
        return -1;
    for (int i = 0; i < kStreamConfiguredProfileMax; ++i) {
        if (g_profileThread[i].load() == thread)
            return i;
    }
    return -1;
}

void Stream_Profile_MarkRestart_Some(unsigned which)
{
    for (int i = 0; i < kStreamConfiguredProfileMax; ++i) {
        if ((which & (1u << i)) == 0)
            continue;
        // The profile mutex comes before the record mutex. A profile that fails to start clears
        // its slot under this same mutex before it is freed, so the pointer read below stays valid
        // while the lock is held.
        std::lock_guard<std::mutex> lock(profileMutex[i]);
        ProfileThread *thread = g_profileThread[i];
        if (thread == nullptr || thread->profile == nullptr)
            continue;
        {
            std::lock_guard<std::mutex> record(g_profileRecordMutex);
            thread->profile->restart = 1;
        }
        Stream_Wake_Thread(thread);
    }
}

// The mask has one bit for each configured slot: with ten slots it is 1023, bits 0 to 9.
void Stream_Profile_MarkRestart() { Stream_Profile_MarkRestart_Some((1u << kStreamConfiguredProfileMax) - 1); }

void Stream_Remove_AllClients(ProfileThread *thread)
{
    if (thread == nullptr)
        return;
    // Takes the head until the list is empty, so the loop ends only because each removal unlinks
    // that client.
    while (thread->clients != nullptr)
        Stream_Remove_ClientFromThread(thread, thread->clients, 0, "remove all");
    thread->clientCount = 0;
    thread->pendingMulticast = nullptr;
}

void Stream_Clear_ThreadSlot(ProfileThread *thread)
{
    if (thread == nullptr)
        return;
    // Runs over the full table, not just the configured slots. The exchange empties a slot only if
    // it still holds this thread, and a failed exchange overwrites `expected`, which is why it is
    // set anew in each round.
    for (int i = 0; i < kStreamProfileMax; ++i) {
        ProfileThread *expected = thread;
        if (g_profileThread[i].compare_exchange_strong(expected, nullptr))
            g_profileClientCount[i] = 0;
    }
    Stream_Count_Clients();
    Stream_UpdateRtspConnectionFile();
}

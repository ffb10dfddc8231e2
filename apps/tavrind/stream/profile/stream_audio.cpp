#include "stream_audio.h"
#include "profile_inbox.h"
#include "profile_source_setup.h"

#include "stream_config.h"
#include "stream_playback_pass.h"
#include "stream_profile.h"
#include "stream_registry.h"
#include "stream_route.h"
#include "stream_state.h"

#include "camera_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr int kSourceArgumentSize = 256;

// The source that serves the profile's audio and its argument, or null when the profile
// takes none.
StreamSource *choose_source(const ProfileThread *thread, const ClientNode *client, char *argument)
{
    if (thread->index == kPlaybackProfileIndex) {
        StreamSource *source = Stream_Get_Source(&g_streamInfo, client->request, argument, kSourceArgumentSize);
        // A file source without ReadFrame delivers the file's audio through its Read, with
        // the video: a second instance would send it twice.
        return source != nullptr && source->ReadFrame != nullptr ? source : nullptr;
    }
    if (!thread->tracks.audioOn || g_streamInfo.audio_socket_path == nullptr ||
        g_streamInfo.audio_socket_path[0] == '\0')
        return nullptr;
    std::snprintf(argument, kSourceArgumentSize, "%s", g_streamInfo.audio_socket_path);
    return Source_Find("stream");
}

// The record's tracks as this pass sends by: a reload may rewrite the record meanwhile.
void take_tracks(ProfileThread *thread)
{
    std::lock_guard<std::mutex> lock(profileMutex[thread->index]);
    Stream_Take_Tracks(thread);
}

void free_audio(ProfileThread *thread)
{
    std::free(thread->audioData);
    thread->audioData = nullptr;
}

// Every client that takes audio and may have it now gets the frame. -1 when the last
// client was removed.
int deliver(ProfileThread *thread, const StreamFrame &frame)
{
    for (ClientNode *client = thread->clients, *next; client != nullptr; client = next) {
        next = client->next;
        StreamProtocol *protocol = client->protocol;
        if (!thread->tracks.audioOn || client->tdata == nullptr || protocol == nullptr || protocol->Send_Stream == nullptr)
            continue;
        if (client->eConnectionType != RTSP_CONNECTION_UNICAST && client->multicastFollower)
            continue; // the group is fed through its first viewer's session
        // Under the client's lock: its video sender (a send worker, maybe) writes its play
        // state and sessions.
        pthread_mutex_lock(&client->mutex);
        int sent = 0;
        // Audio follows the client's first video frame.
        if (client->start_to_sen && client->audioWanted && (!client->videoWanted || client->videoUnderWay))
            sent = protocol->Send_Stream(client, &frame);
        pthread_mutex_unlock(&client->mutex);
        if (sent == kStreamWouldBlock) {
            VLOG(3, "Rtsp - Audio Send EAGAIN! len = %d\n", frame.length);
            continue;
        }
        if (sent < 0) {
            VLOG(kLogAlways, "Rtsp - Audio Send error\n");
            Stream_Remove_ClientFromThread(thread, client, 0, "transfer audio error");
            if (thread->clientCount == 0) {
                VLOG(kLogAlways, "#DBG# <%s,%d>\n", __func__, __LINE__);
                return -1;
            }
        }
    }
    return 0;
}

// The audio connection failed: it is closed and every client of the profile removed
// (the profile then ends for lack of clients).
void fail_read(ProfileThread *thread, int result)
{
    if (thread->audioData != nullptr) {
        VLOG(kLogAlways, "Close audio unix socket\n");
        if (thread->audioSource != nullptr && thread->audioSource->Close != nullptr)
            thread->audioSource->Close(thread->audioData);
        free_audio(thread);
        VLOG(kLogAlways, "%s : (%d) \n", "Stream_Audio_Service", result);
    }
    VLOG(kLogAlways, "#DBG# <%s,%d>\n", __func__, __LINE__);
    inbox_adopt_all(thread); // clients still queued to join end with the others
    while (thread->clients != nullptr)
        Stream_Remove_ClientFromThread(thread, thread->clients, 0, "Read audio source failed");
    thread->pendingMulticast = nullptr;
}

} // namespace

int Stream_Audio_Open(ProfileThread *thread, ClientNode *client)
{
    if (thread == nullptr || client == nullptr || thread->profile == nullptr)
        return 0;
    take_tracks(thread);
    char argument[kSourceArgumentSize] = "";
    StreamSource *source = choose_source(thread, client, argument);
    if (source == nullptr || source->privateSize <= 0 || source->Open == nullptr)
        return 0;
    thread->audioSource = source;
    if (thread->audioData == nullptr)
        thread->audioData = std::calloc(1, static_cast<std::size_t>(source->privateSize));
    if (thread->audioData == nullptr)
        return 0;
    int result = source->Open(thread->audioData, argument);
    if (result == 0 && source->Setup != nullptr) {
        // A source that refuses the request or never answers would leave an audio track in
        // the description that never carries data: treated like a failed open.
        result = Stream_Source_Setup(thread, source, thread->audioData, client, 1);
        if (result != 0 && source->Close != nullptr)
            source->Close(thread->audioData);
    }
    if (result != 0) {
        free_audio(thread);
        std::lock_guard<std::mutex> lock(profileMutex[thread->index]);
        {
            std::lock_guard<std::mutex> record(g_profileRecordMutex); // a reload may copy the record meanwhile
            thread->profile->audioOn = 0;
        }
        thread->tracks.audioOn = 0;
        VLOG(kLogAlways, "Audio Source Init fail,Disable audio : (%d) \n", result);
    }
    return 0;
}

int Stream_Audio_Service(ProfileThread *thread)
{
    if (thread == nullptr) {
        VLOG(kLogAlways, "%s : Invalid NULL point \n", "Stream_Audio_Service");
        return -1;
    }
    // Per profile thread and kept between calls: a frame whose payload is still arriving
    // stays in it until the source completes it.
    static thread_local uint8_t buffer[kAudioFrameBufferSize];
    take_tracks(thread);
    for (;;) {
        bool playback = thread->index == kPlaybackProfileIndex;
        if (thread->audioData == nullptr && playback)
            return 0; // a recording's audio that failed or ended is not opened again
        if (playback && !Stream_Playback_Audio_Wanted(thread))
            return 0;
        if (thread->audioData == nullptr) {
            ClientNode *first = thread->clients; // the thread's own
            if (first == nullptr)
                return -1;
            // The audio side may take seconds to answer: the intake does not wait for it.
            Stream_Audio_Open(thread, first);
        }
        if (thread->audioData == nullptr || thread->audioSource->ReadFrame == nullptr)
            return 0;
        int codec = 0;
        StreamTimestamp stamp{};
        int result = thread->audioSource->ReadFrame(thread->audioData, &codec, buffer, kAudioFrameBufferSize, &stamp,
                                                    0, nullptr);
        if (result == 0)
            return 0;
        if (result < 0) {
            fail_read(thread, result);
            return -1;
        }
        if (codec != thread->tracks.audio.codecId) {
            // Another codec (after a configuration change) or a stray text block: sending
            // it under this track's payload type and packetiser would corrupt the stream.
            if (!thread->audioCodecMismatchLogged)
                VLOG(kLogAlways, "audio frame of codec %d dropped: the profile's audio codec is %d\n", codec,
                     thread->tracks.audio.codecId);
            thread->audioCodecMismatchLogged = 1;
            continue;
        }
        const StreamFrame frame{buffer, result, codec, 1, stamp, Stream_Next_Frame_Serial(), &thread->tracks.audio};
        if (deliver(thread, frame) < 0)
            return -1;
    }
}

void Stream_Audio_Close(ProfileThread *thread)
{
    if (thread == nullptr || thread->audioData == nullptr)
        return;
    VLOG(kLogAlways, "Close audio unix socket\n");
    if (thread->audioSource != nullptr && thread->audioSource->Close != nullptr)
        thread->audioSource->Close(thread->audioData);
    free_audio(thread);
}

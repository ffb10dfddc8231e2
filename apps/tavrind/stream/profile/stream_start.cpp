#include "stream_start.h"

#include "profile_inbox.h"
#include "profile_source_setup.h"
#include "stream_audio.h"
#include "stream_log.h"
#include "stream_profile.h"
#include "stream_registry.h"
#include "stream_route.h"
#include "stream_state.h"
#include "stream_tunnel.h"

#include "camera_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

enum class StartKind { Rtsp, Tunnel, Http };

// What the new profile thread needs to open its source: the choice made on the intake,
// the opening itself (which may wait seconds for the video side) made on the thread.
struct Launch {
    ProfileThread *thread;
    StartKind kind;
    char argument[512];
};

void free_source(ProfileThread *thread, bool opened)
{
    if (thread->sourceData == nullptr)
        return;
    if (opened && thread->source->Close != nullptr)
        thread->source->Close(thread->sourceData);
    std::free(thread->sourceData);
    thread->sourceData = nullptr;
}

// Undoes a start that did not get as far as a running thread.
void unwind(ProfileThread *thread, bool opened)
{
    free_source(thread, opened);
    Stream_Audio_Close(thread);
    if (thread->wakeFd >= 0)
        close(thread->wakeFd);
    delete thread->inbox;
    delete thread;
}

// Opens the profile's video (and audio) source without the profile's mutex: clients that
// join meanwhile queue up and are answered once the source is there. 0, or the start
// result of the failure.
int open_sources(const Launch &launch, ClientNode *first)
{
    ProfileThread *thread = launch.thread;
    StreamSource *source = thread->source;
    if (source->Open == nullptr || source->Open(thread->sourceData, launch.argument) != 0) {
        STREAM_CONNLOG(kStreamLogError, "Stream Source Initial Fail\n");
        return -5;
    }
    if (source->Setup != nullptr && Stream_Source_Setup(thread, source, thread->sourceData, first, 0) != 0) {
        if (launch.kind == StartKind::Http)
            STREAM_CONNLOG(kStreamLogConnection, "HTTP Stream - Video connection Lost\n");
        else
            STREAM_CONNLOG(kStreamLogWarning, "Stream - Video connection Lost\n");
        return -6;
    }
    if (launch.kind != StartKind::Http && Stream_Audio_Open(thread, first) != 0) {
        STREAM_CONNLOG(kStreamLogWarning, "Stream - Audio connection Lost\n");
        return -7;
    }
    return 0;
}

// A tunnel's request waiting for the profile (stream_tunnel_wait_request). Its protocol
// is RTSP from then on. false when the tunnel has asked nothing yet (no answer is due).
bool take_tunnel_request(ClientNode *client)
{
    if (stream_tunnel_post_fd(client) <= 0)
        return false;
    client->protocol = Protocol_Find("RTSP");
    return stream_tunnel_wait_request(client);
}

// The clients that joined a profile that could not start are told so before they are
// closed: a recording that cannot be played is not found (404), a live profile whose
// video side does not answer is unavailable (503). A tunnel is answered on its GET half
// when its POST half brought a request. Protocols without an answer for it (HTTP push)
// are closed silently.
void refuse_clients(ProfileThread *thread)
{
    int status = thread->index == kPlaybackProfileIndex ? 404 : 503;
    for (ClientNode *client = thread->clients; client != nullptr; client = client->next) {
        if (stream_tunnel_is(client) && !take_tunnel_request(client))
            continue;
        if (client->protocol != nullptr && client->protocol->Refuse != nullptr)
            client->protocol->Refuse(client, status);
    }
}

// The profile thread's entry: opens the sources, then serves the profile. A source that
// cannot be opened ends the profile and every client that joined it.
void *launch_profile(void *argument)
{
    std::unique_ptr<Launch> launch(static_cast<Launch *>(argument));
    ProfileThread *thread = launch->thread;
    ClientNode *first;
    {
        // Still queued, but only this thread ever frees it: valid without the lock.
        std::lock_guard lock(thread->inbox->mutex);
        first = thread->inbox->joining;
    }
    int opened = open_sources(*launch, first);
    if (opened == 0)
        return Stream_Process(thread);
    pthread_detach(pthread_self());
    VLOG(kLogAlways, "profile %d could not start (%d)\n", thread->index, opened);
    {
        std::lock_guard<std::mutex> lock(profileMutex[thread->index]);
        Stream_Clear_ThreadSlot(thread); // first: a client that sees its end finds no profile
        inbox_adopt_all(thread);
        refuse_clients(thread);
        Stream_Remove_AllClients(thread);
    }
    unwind(thread, opened != -5);
    return nullptr;
}

int start_profile(int index, ClientNode *client, const char *request, StartKind kind)
{
    if (client == nullptr || index < 0 || index >= kStreamProfileMax || (kind != StartKind::Rtsp && request == nullptr)) {
        VLOG(kLogAlways, "invalid profile index(%d) or null client node\n", index);
        return -1;
    }
    auto *thread = new (std::nothrow) ProfileThread{};
    auto *launch = new (std::nothrow) Launch{thread, kind, ""};
    if (thread != nullptr)
        thread->inbox = new (std::nothrow) ProfileInbox{};
    if (thread == nullptr || launch == nullptr || thread->inbox == nullptr) {
        if (thread != nullptr)
            delete thread->inbox;
        delete thread;
        delete launch;
        if (kind == StartKind::Rtsp)
            STREAM_CONNLOG(kStreamLogError, "malloc failed(%s)\n", std::strerror(errno));
        else
            STREAM_CONNLOG(kind == StartKind::Tunnel ? kStreamLogError : kStreamLogWarning,
                           "malloc for HTTP profile failed(%s)\n", std::strerror(errno));
        return -2;
    }
    thread->index = index;
    thread->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); // -1: the thread polls on its own
    thread->iframeWanted = 1;
    thread->keyFrameSeen = 1;
    thread->profile = &g_streamInfo.profiles[index];
    {
        std::lock_guard<std::mutex> record(g_profileRecordMutex); // a reload may copy the record meanwhile
        thread->profile->bufIndex = index;
    }

    const char *text = kind == StartKind::Rtsp ? client->request : request;
    std::size_t argument_size = kind == StartKind::Http ? 512 : 256;
    StreamSource *source = Stream_Get_Source(&g_streamInfo, text, launch->argument, argument_size);
    if (source == nullptr || source->privateSize <= 0) {
        VLOG(kLogAlways, "get stream source failed.(%d)\n", source != nullptr ? source->privateSize : -1);
        delete launch;
        unwind(thread, false);
        return -3;
    }
    VLOG(1, "szSourceArg=%s\n", launch->argument);
    thread->source = source;
    thread->sourceData = std::calloc(1, static_cast<std::size_t>(source->privateSize));
    if (thread->sourceData == nullptr) {
        STREAM_CONNLOG(kStreamLogError, "Stream_Start Malloc Source Data Error\n");
        delete launch;
        unwind(thread, false);
        return -4;
    }
    client->profileIndex = 0;
    stream_log_connected(client);
    g_profileThread[index] = thread;
    Stream_Add_ClientToThread(thread, client);
    if (kind == StartKind::Http) {
        pthread_mutex_lock(&client->mutex);
        std::snprintf(client->request, sizeof client->request, "%s", request);
        pthread_mutex_unlock(&client->mutex);
    }
    VLOG(0, "Stream pthread_create Stream_Process\n");
    pthread_t id;
    int error = pthread_create(&id, nullptr, launch_profile, launch);
    if (error != 0) {
        // No thread: the client is taken back (the caller closes it) and the start undone.
        VLOG(kLogAlways, "pthread_create Stream_Process failed.(%s)\n", std::strerror(error));
        delete launch;
        thread->inbox->joining = nullptr;
        client->thread = nullptr;
        client->profile = nullptr;
        client->next = nullptr;
        Stream_Clear_ThreadSlot(thread);
        unwind(thread, false);
        return -8;
    }
    return 0;
}

} // namespace

int Stream_Start(int index, ClientNode *client) { return start_profile(index, client, nullptr, StartKind::Rtsp); }

int Stream_Start_HttpTunnel(int index, ClientNode *client, const char *request)
{
    return start_profile(index, client, request, StartKind::Tunnel);
}

int Stream_Start_Http(int index, ClientNode *client, const char *request)
{
    return start_profile(index, client, request, StartKind::Http);
}

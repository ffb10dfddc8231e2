#include "stream_start.h"

#include "stream_audio.h"
#include "stream_log.h"
#include "stream_profile.h"
#include "stream_route.h"
#include "stream_state.h"

#include "camera_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>

namespace {

enum class StartKind { Rtsp, Tunnel, Http };

// Undoes a start that did not get as far as a running thread.
void unwind(ProfileThread *thread, bool opened)
{
    if (thread->sourceData != nullptr) {
        if (opened && thread->source->Close != nullptr)
            thread->source->Close(thread->sourceData);
        std::free(thread->sourceData);
    }
    Stream_Audio_Close(thread);
    delete thread;
}

int start_profile(int index, ClientNode *client, const char *request, StartKind kind)
{
    if (client == nullptr || index < 0 || index >= kStreamProfileMax || (kind != StartKind::Rtsp && request == nullptr)) {
        VLOG(kLogAlways, "invalid profile index(%d) or null client node\n", index);
        return -1;
    }
    auto *thread = new (std::nothrow) ProfileThread{};
    if (thread == nullptr) {
        if (kind == StartKind::Rtsp)
            STREAM_CONNLOG(kStreamLogError, "malloc failed(%s)\n", std::strerror(errno));
        else
            STREAM_CONNLOG(kind == StartKind::Tunnel ? kStreamLogError : kStreamLogWarning,
                           "malloc for HTTP profile failed(%s)\n", std::strerror(errno));
        return -2;
    }
    thread->index = index;
    thread->iframeWanted = 1;
    thread->keyFrameSeen = 1;
    thread->profile = &g_streamInfo.profiles[index];
    thread->profile->bufIndex = index;

    char argument[512] = "";
    const char *text = kind == StartKind::Rtsp ? client->request : request;
    std::size_t argument_size = kind == StartKind::Http ? 512 : 256;
    StreamSource *source = Stream_Get_Source(&g_streamInfo, text, argument, argument_size);
    if (source == nullptr || source->privateSize <= 0) {
        VLOG(kLogAlways, "get stream source failed.(%d)\n", source != nullptr ? source->privateSize : -1);
        unwind(thread, false);
        return -3;
    }
    VLOG(1, "szSourceArg=%s\n", argument);
    thread->source = source;
    thread->sourceData = std::calloc(1, static_cast<std::size_t>(source->privateSize));
    if (thread->sourceData == nullptr) {
        STREAM_CONNLOG(kStreamLogError, "Stream_Start Malloc Source Data Error\n");
        unwind(thread, false);
        return -4;
    }
    if (source->Open == nullptr || source->Open(thread->sourceData, argument) != 0) {
        STREAM_CONNLOG(kStreamLogError, "Stream Source Initial Fail\n");
        unwind(thread, true);
        return -5;
    }
    client->profileIndex = 0;
    if (source->Setup != nullptr && source->Setup(thread->sourceData, client, thread->profile, 0) != 0) {
        if (kind == StartKind::Http)
            STREAM_CONNLOG(kStreamLogConnection, "HTTP Stream - Video connection Lost\n");
        else
            STREAM_CONNLOG(kStreamLogWarning, "Stream - Video connection Lost\n");
        unwind(thread, true);
        return -6;
    }
    if (kind != StartKind::Http && Stream_Audio_Open(thread, client) != 0) {
        STREAM_CONNLOG(kStreamLogWarning, "Stream - Audio connection Lost\n");
        unwind(thread, true);
        return -7;
    }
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
    int error = pthread_create(&id, nullptr, Stream_Process, thread);
    if (error != 0) {
        // No thread: the client is taken back (the caller closes it) and the start undone.
        VLOG(kLogAlways, "pthread_create Stream_Process failed.(%s)\n", std::strerror(error));
        thread->clients = nullptr;
        thread->clientCount = 0;
        client->thread = nullptr;
        client->profile = nullptr;
        client->next = nullptr;
        Stream_Clear_ThreadSlot(thread);
        unwind(thread, true);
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

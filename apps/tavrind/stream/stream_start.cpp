/*
 * Brings clients onto profile threads, creating a thread when the profile's slot in
 * g_profileThread is empty. The Stream_Start variants share start_profile, which opens the source,
 * publishes the thread record and then launches the thread, undoing the earlier stages when one
 * fails. Stream_Handover_Process receives a descriptor with its request and passes it to
 * take_connection or take_tunnel_post. The descriptor belongs to a UniqueFd until a ClientNode
 * takes it, and the client belongs to its profile thread once attached. On the hand-over path
 * g_streamConfigMutex is locked before a profile's mutex, and that order must stay.
 */
#include "stream_start.h"

#include "common.h"
#include "http.h"
#include "stream.h"
#include "stream_audio.h"
#include "stream_ipfilter.h"
#include "stream_log.h"
#include "stream_profile.h"
#include "stream_route.h"
#include "unique_fd.h"
#include "unix_socket.h"

#include "camera_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSendBufferSize = 51200;

// Rtsp takes its source text from client->request, while the other two take it from the
// handed-over request. Http opens no audio and may use the whole argument buffer.
enum class StartKind { Rtsp, Tunnel, Http };

void log_connected(const ClientNode *client)
{
    char peer[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &client->peer.sin_addr, peer, sizeof peer);
    STREAM_CONNLOG(kStreamLogConnection, "Client IP : %s , Port : %hu connected over RTSP\n", peer,
                   ntohs(client->peer.sin_port));
}

// Undoes a start that did not get as far as a running thread.
void unwind(ProfileThread *thread, bool opened)
{
    // Close runs before the free because it works on that memory. It also runs after a failed
    // Open, so a source's Close must cope with zero-filled or half-opened data.
    if (thread->sourceData != nullptr) {
        if (opened && thread->source->Close != nullptr)
            thread->source->Close(thread->sourceData);
        std::free(thread->sourceData);
    }
    // Reached in every case, including starts that failed before audio was opened.
    Stream_Audio_Close(thread);
    delete thread;
}

// Each failure has its own negative result and leaves the client to the caller. The caller must
// hold the profile's mutex, since the slot is filled here without a check that it is empty.
int start_profile(int index, ClientNode *client, const FdipcRequest *request, StartKind kind)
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
    // Index 10 counts as playback only when an RTSP client starts it. A tunnel or push start on
    // the same index leaves the flag false.
    thread->bPlayBackThread = kind == StartKind::Rtsp && index == kPlaybackProfileIndex;
    thread->iframeWanted = 1;
    thread->keyFrameSeen = 1;
    thread->profile = &g_streamInfo.profiles[index];
    thread->profile->bufIndex = index;

    char argument[512] = "";
    const char *text = kind == StartKind::Rtsp ? client->request : request->text;
    std::size_t argument_size = kind == StartKind::Http ? 512 : 256;
    StreamSource *source = Stream_Get_Source(&g_streamInfo, text, argument, argument_size);
    // privateSize must be positive because it becomes the size of the calloc below. No source data
    // exists yet, so unwind has nothing to close.
    if (source == nullptr || source->privateSize <= 0) {
        VLOG(kLogAlways, "get stream source failed.(%d)\n", source != nullptr ? source->privateSize : -1);
        unwind(thread, false);
        return -3;
    }
    VLOG(1, "szSourceArg=%s\n", argument);
    thread->source = source;
    // Zero-filled, so Open and, after a failure, Close find null pointers and zeros in fields not
    // yet set.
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
    // A push connection skips this step, so a failing audio source cannot stop it.
    if (kind != StartKind::Http && Stream_Audio_Open(thread, client) != 0) {
        STREAM_CONNLOG(kStreamLogWarning, "Stream - Audio connection Lost\n");
        unwind(thread, true);
        return -7;
    }
    // Logged while the client is still private to this call. Once the thread runs, the record
    // belongs to it.
    log_connected(client);
    // The slot and the client list are filled before the thread exists, so Stream_Process begins
    // with its first client in place. The failure branch below therefore has to take both back.
    g_profileThread[index] = thread;
    Stream_Add_ClientToThread(thread, client);
    if (kind == StartKind::Http) {
        pthread_mutex_lock(&client->mutex);
        std::snprintf(client->request, sizeof client->request, "%s", request->text);
        pthread_mutex_unlock(&client->mutex);
    }
    VLOG(0, "Stream pthread_create Stream_Process\n");
    pthread_t id;
    // pthread_create returns its error code instead of setting errno, hence strerror(error) below.
    int error = pthread_create(&id, nullptr, Stream_Process, thread);
    if (error != 0) {
        // No thread: the client is taken back (the caller closes it) and the start undone.
        VLOG(kLogAlways, "pthread_create Stream_Process failed.(%s)\n", std::strerror(error));
        // The links are cut by hand because the client must survive for the caller. It is the only
        // one attached, as the thread record was created in this call.
        thread->clients = nullptr;
        thread->clientCount = 0;
        client->thread = nullptr;
        client->profile = nullptr;
        client->next = nullptr;
        // The slot is emptied before unwind deletes the record, so g_profileThread is not left
        // pointing at freed memory.
        Stream_Clear_ThreadSlot(thread);
        unwind(thread, true);
        return -8;
    }
    return 0;
}

// A client record for a handed-over connection (owned by the caller until it joins).
ClientNode *new_handover_client(int fd, const FdipcRequest &request)
{
    auto *client = new (std::nothrow) ClientNode{};
    if (client == nullptr)
        return nullptr;
    pthread_mutex_init(&client->mutex, nullptr);
    client->tInfo = &g_streamInfo;
    // The number is only copied here. The caller's UniqueFd still owns the descriptor until
    // take_connection releases it.
    client->fd = fd;
    client->tunnelPostFd = 0;
    socklen_t length = sizeof client->peer;
    getpeername(fd, reinterpret_cast<sockaddr *>(&client->peer), &length);
    JCOMM_bind_ifa(fd, client->localAddress, sizeof client->localAddress);
    client->videoUnderWay = 0;
    // May be outside the valid range; take_connection checks it before using it as an index.
    client->requestedProfile = Stream_Get_ProfileIndex(&g_streamInfo, request.text);
    return client;
}

// Only for a client that no profile thread holds, because nothing is unlinked here.
void free_client(ClientNode *client)
{
    if (client->fd > 0)
        close(client->fd);
    pthread_mutex_destroy(&client->mutex);
    delete client;
}

// The GET half of a tunnel, or an HTTP push connection.
void take_connection(UniqueFd &fd, const FdipcRequest &request)
{
    if (fd.get() < 0 || !stream_handover_socket_ready(fd.get()))
        return;
    ClientNode *client = new_handover_client(fd.get(), request);
    if (client == nullptr)
        return;
    // From here the record owns the descriptor, so later exits must go through free_client or
    // attach the client. The earlier returns leave it to UniqueFd, which closes it.
    fd.release();
    bool tunnel = request.kind == SS_HTTPMETHOD_GET;
    if (tunnel) {
        // Stored so that the tunnel's POST, which arrives on another connection, can be matched to
        // this client.
        std::snprintf(client->sessionCookie, sizeof client->sessionCookie, "%s", request.cookie);
        client->tunnel = 1;
        client->skipParameterSets = 1;
        VLOG(0, ":::::::::: request profileIndex=%d\n", client->requestedProfile);
    }
    int index = client->requestedProfile;
    // Must come before profileMutex[index], which would otherwise be read out of bounds.
    if (index < 0 || index >= kStreamProfileMax) {
        STREAM_CONNLOG(kStreamLogWarning, "Find Profile Error (%s)\n", request.text);
        if (!tunnel)
            Http_Send_NotFound(client); // a push client is told, not just cut off
        free_client(client);
        return;
    }
    VLOG(kLogAlways, "mutex lock(%d)\n", index);
    // Held from the slot test to the end of the start or join, so two connections cannot both find
    // the slot empty and start the same profile twice.
    std::lock_guard<std::mutex> lock(profileMutex[index]);
    if (g_profileThread[index] == nullptr) {
        int started = tunnel ? Stream_Start_HttpTunnel(index, client, &request) : Stream_Start_Http(index, client, &request);
        if (started != 0)
            free_client(client);
    } else {
        if (!tunnel) {
            // The text is stored before the client is attached, so the thread finds it complete.
            pthread_mutex_lock(&client->mutex);
            std::snprintf(client->request, sizeof client->request, "%s", request.text);
            pthread_mutex_unlock(&client->mutex);
        }
        log_connected(client);
        Stream_Add_ClientToThread(g_profileThread[index], client);
    }
    VLOG(kLogAlways, "mutex unlock(%d)\n", index);
}

// The POST half of a tunnel: joins the GET client with the same cookie.
void take_tunnel_post(UniqueFd &fd, const FdipcRequest &request)
{
    if (fd.get() < 0 || !stream_handover_socket_ready(fd.get()))
        return;
    ProfileThread *thread = nullptr;
    ClientNode *client = nullptr;
    // Starts empty and is passed to the lookup to fill. Whatever it then holds stays locked until
    // this function returns, which keeps the found client usable meanwhile.
    std::unique_lock<std::mutex> lock;
    if (Stream_Find_ClientByCookie(&thread, &client, request.cookie, &lock) != 0) {
        VLOG(kLogAlways, "no tunnel for cookie %s: POST closed\n", request.cookie);
        return;
    }
    if (client->tunnelPostFd > 0) {
        // A later POST of the same tunnel replaces the earlier one.
        VLOG(kLogAlways, "tunnel POST %d replaced by %d\n", client->tunnelPostFd, fd.get());
        close(client->tunnelPostFd);
    }
    // The GET client now owns the POST descriptor as well; an early return above leaves it to
    // UniqueFd.
    client->tunnelPostFd = fd.release();
    Stream_Add_ClientFds(thread, client);
    // Bytes that arrived with the POST are passed on as a pending request. Text and flag change
    // under one lock, so a reader that takes it cannot see the flag with old text.
    if (request.length > 0) {
        pthread_mutex_lock(&client->mutex);
        std::snprintf(client->request, sizeof client->request, "%s", request.text);
        client->requestPending = 1;
        pthread_mutex_unlock(&client->mutex);
    }
}

} // namespace

int Stream_Start(int index, ClientNode *client) { return start_profile(index, client, nullptr, StartKind::Rtsp); }

int Stream_Start_HttpTunnel(int index, ClientNode *client, const FdipcRequest *request)
{
    return start_profile(index, client, request, StartKind::Tunnel);
}

int Stream_Start_Http(int index, ClientNode *client, const FdipcRequest *request)
{
    return start_profile(index, client, request, StartKind::Http);
}

// Socket type and address family are tested first, since a descriptor from another process could
// refer to anything. Only then is the peer address read as a sockaddr_in.
bool stream_handover_socket_ready(int fd)
{
    int type = 0, domain = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
    // getsockopt writes the result length back into size, so it is set again for the second call.
    size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_INET)
        return false;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) {
        VLOG(kLogAlways, "handed-over descriptor %d is not a connected socket\n", fd);
        return false;
    }
    if (!stream_ip_filter_admits(Stream_IP_Filter(&peer))) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        STREAM_CONNLOG(kStreamLogConnection, "IP blocked: %s\n", text);
        return false;
    }
    set_nodelay(fd);
    // Non-blocking mode is a condition for acceptance, whereas the results of the no-delay and
    // send-buffer calls are ignored.
    if (set_nonblocking(fd) != 0) {
        VLOG(kLogAlways, "Set non-block Error\n");
        return false;
    }
    set_send_buffer_size(fd, kSendBufferSize);
    return true;
}

void Stream_Handover_Process(FdipcServer *server)
{
    FdipcRequest request;
    if (fdipc_recv_request(server, &request) != 1)
        return;
    // Wrapped at once, so a refused connection or an unknown request kind closes the descriptor on
    // return.
    UniqueFd fd(request.descriptor);
    // Taken after the receive, so the configuration is not locked while a request is being read.
    std::lock_guard<std::mutex> config(g_streamConfigMutex);
    switch (request.kind) {
    case SS_HTTPMETHOD_GET:
        VLOG(kLogAlways, "::::::::: SS_HTTPMETHOD_GET\n");
        take_connection(fd, request);
        break;
    case SS_HTTPMETHOD_POST:
        VLOG(kLogAlways, "::::::::: SS_HTTPMETHOD_POST\n");
        take_tunnel_post(fd, request);
        break;
    case SS_HTTP_CONNECTION:
        VLOG(kLogAlways, "::::::::: SS_HTTP_CONNECTION\n");
        take_connection(fd, request);
        break;
    default:
        break;
    }
}

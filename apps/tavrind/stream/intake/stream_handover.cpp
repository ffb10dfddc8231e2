#include "stream_handover.h"

#include "common.h"
#include "stream_client.h"
#include "stream_ipfilter.h"
#include "stream_log.h"
#include "stream_clock.h"
#include "stream_playback_tunnel.h"
#include "stream_profile.h"
#include "stream_registry.h"
#include "stream_route.h"
#include "stream_start.h"
#include "stream_state.h"
#include "stream_tunnel.h"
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

// True when no tunnel holds the cookie yet: it belongs to the first GET that brings it,
// and a further GET with it is refused.
bool cookie_is_free(const char *cookie)
{
    if (cookie[0] == '\0') {
        STREAM_CONNLOG(kStreamLogConnection, "tunnel GET without a valid session cookie: refused\n");
        return false;
    }
    ProfileThread *thread = nullptr;
    ClientNode *holder = nullptr;
    std::unique_lock<std::mutex> lock;
    if (Stream_Find_ClientByCookie(&thread, &holder, cookie, &lock) != 0 && stream_held_tunnel_find(cookie) == nullptr)
        return true;
    STREAM_CONNLOG(kStreamLogWarning, "tunnel GET with a session cookie already in use: refused\n");
    return false;
}

// True when the socket's peer has the client's address.
bool same_peer_address(int fd, const ClientNode &client)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
           peer.sin_addr.s_addr == client.peer.sin_addr.s_addr;
}

// A client record for a handed-over connection (owned by the caller until it joins).
ClientNode *new_handover_client(int fd, const FdipcRequest &request)
{
    ClientNode *client = Stream_Client_New(&g_streamInfo, fd);
    if (client == nullptr)
        return nullptr;
    JCOMM_bind_ifa(fd, client->localAddress, sizeof client->localAddress);
    client->videoUnderWay = 0;
    client->requestedProfile = Stream_Get_ProfileIndex(&g_streamInfo, request.text);
    return client;
}

// The GET half of a tunnel, or an HTTP push connection.
void take_connection(UniqueFd &fd, const FdipcRequest &request)
{
    if (fd.get() < 0 || !stream_handover_socket_ready(fd.get()))
        return;
    ClientNode *client = new_handover_client(fd.get(), request);
    if (client == nullptr)
        return;
    fd.release();
    bool tunnel = request.kind == SS_HTTPMETHOD_GET;
    if (tunnel && !cookie_is_free(request.cookie)) {
        Stream_Client_Free(client);
        return;
    }
    if (tunnel && !stream_tunnel_open(client, request.cookie)) {
        Stream_Client_Free(client);
        return;
    }
    if (tunnel) {
        client->skipParameterSets = 1;
        VLOG(0, ":::::::::: request profileIndex=%d\n", client->requestedProfile);
    }
    int index = client->requestedProfile;
    if (index < 0 || index >= kStreamProfileMax) {
        STREAM_CONNLOG(kStreamLogWarning, "Find Profile Error (%s)\n", request.text);
        StreamProtocol *http = Protocol_Find("HTTP");
        if (!tunnel && http != nullptr && http->Not_Found != nullptr)
            http->Not_Found(client); // a push client is told, not just cut off
        Stream_Client_Free(client);
        return;
    }
    if (tunnel && index == kPlaybackProfileIndex) {
        // Nothing about the recording is looked up before the tunnel's requests bring a login.
        stream_held_tunnel_take(client, request.text, stream_now_ms());
        return;
    }
    VLOG(kLogAlways, "mutex lock(%d)\n", index);
    std::lock_guard<std::mutex> lock(profileMutex[index]);
    if (g_profileThread[index] == nullptr) {
        int started = tunnel ? Stream_Start_HttpTunnel(index, client, request.text) : Stream_Start_Http(index, client, request.text);
        if (started != 0)
            Stream_Client_Free(client);
    } else {
        if (!tunnel) {
            pthread_mutex_lock(&client->mutex);
            std::snprintf(client->request, sizeof client->request, "%s", request.text);
            pthread_mutex_unlock(&client->mutex);
        }
        stream_log_connected(client);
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
    std::unique_lock<std::mutex> lock;
    if (Stream_Find_ClientByCookie(&thread, &client, request.cookie, &lock) != 0 &&
        (client = stream_held_tunnel_find(request.cookie)) == nullptr) {
        STREAM_CONNLOG(kStreamLogConnection, "tunnel POST without a tunnel GET for its cookie: closed\n");
        return;
    }
    if (!same_peer_address(fd.get(), *client)) {
        // Only the client that opened the GET half sends its requests: a POST from
        // elsewhere with the same cookie would run its requests on that client's session.
        char text[INET_ADDRSTRLEN] = "";
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        getpeername(fd.get(), reinterpret_cast<sockaddr *>(&peer), &length);
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        STREAM_CONNLOG(kStreamLogWarning, "tunnel POST from %s for another address's GET: refused\n", text);
        return;
    }
    if (thread == nullptr) {
        // A tunnel to a recording still held by the intake (this thread): joined here.
        stream_tunnel_attach_post(client, fd.release(), request.length > 0 ? request.text : "");
        return;
    }
    Stream_Hand_TunnelPost(thread, client, fd.release(), request.length > 0 ? request.text : nullptr);
}

} // namespace

bool stream_handover_socket_ready(int fd)
{
    int type = 0, domain = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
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
    UniqueFd fd(request.descriptor);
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

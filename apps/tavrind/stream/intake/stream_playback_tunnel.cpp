#include "stream_playback_tunnel.h"

#include "base64.h"
#include "stream_client.h"
#include "stream_log.h"
#include "stream_playback_intake.h"
#include "stream_profile.h"
#include "stream_registry.h"
#include "stream_request.h"
#include "stream_start.h"
#include "stream_state.h"
#include "stream_tunnel.h"

#include "camera_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>

namespace {

// Held tunnels at once: each waits for its login, so a few are plenty; more are closed.
constexpr std::size_t kHeldMax = 8;
// Decoded request text a held tunnel may pile up: a request with its login is far less,
// and what is handed to the profile must fit the request buffer as base64.
constexpr std::size_t kHeldTextMax = (kRequestBufferSize - 1) / 4 * 3 - 3;

struct HeldTunnel {
    ClientNode *client;     // the GET half; its tunnel record holds the POST half once it came
    std::string source;     // the hand-over text that chooses the profile's source
    std::string base64;     // POST bytes of a base64 group not complete yet
    std::string text;       // decoded requests not answered yet
    int64_t activeMs;       // hold or last request
};

// Touched by the stream thread only (hand-over intake and server loop).
std::vector<HeldTunnel> g_held;

void set_request(ClientNode *client, std::string_view text)
{
    std::size_t n = std::min(text.size(), static_cast<std::size_t>(kRequestBufferSize - 1));
    std::memcpy(client->request, text.data(), n);
    client->request[n] = '\0';
}

// Moves what arrived on either half into the tunnel. false when a half has ended.
bool take_input(HeldTunnel &held)
{
    ClientNode *client = held.client;
    if (stream_tunnel_request_pending(client)) {
        // The POST's first text, given with it by the hand-over.
        stream_tunnel_decode(held.base64, client->request, held.text);
        client->request[0] = '\0';
        stream_tunnel_request_done(client);
    }
    char buf[2048];
    int post_fd = stream_tunnel_post_fd(client);
    for (int fd : {client->fd, post_fd}) {
        if (fd <= 0)
            continue;
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0)
                return false;
            if (fd == post_fd) // the GET half carries no requests
                stream_tunnel_decode(held.base64, std::string_view(buf, static_cast<std::size_t>(n)), held.text);
        }
    }
    return true;
}

// Starts the playback profile with the tunnel; its requests, from the one that carried
// the login on, go along base64-encoded as a tunnel POST's text does. true when started.
bool start_playback(HeldTunnel &held)
{
    ClientNode *client = held.client;
    char encoded[kRequestBufferSize];
    if (b64_encode(reinterpret_cast<const uint8_t *>(held.text.data()), static_cast<int>(held.text.size()), encoded,
                   sizeof encoded) < 0)
        return false;
    stream_tunnel_give_request(client, encoded);
    std::lock_guard<std::mutex> lock(profileMutex[kPlaybackProfileIndex]);
    return Stream_Start_HttpTunnel(kPlaybackProfileIndex, client, held.source.c_str()) == 0;
}

enum class Outcome { Keep, Started, Close };

// Answers the tunnel's complete requests in order until one is admitted.
Outcome serve(StreamInfo *info, HeldTunnel &held, int64_t now)
{
    for (std::size_t end; (end = stream_tunnel_request_end(held.text)) != std::string::npos;) {
        set_request(held.client, std::string_view(held.text).substr(0, end));
        int admitted = Stream_Admit_Playback(info, held.client);
        held.client->request[0] = '\0';
        if (admitted == kPlaybackLoginWanted) {
            held.text.erase(0, end);
            held.activeMs = now;
            continue;
        }
        if (admitted != 0)
            return Outcome::Close;
        if (!held.base64.empty())
            return Outcome::Keep; // the rest of a group is under way: started once it is here
        if (held.text.size() > kHeldTextMax) {
            STREAM_CONNLOG(kStreamLogWarning, "tunnel to a recording sent %zu bytes of requests at once: closed\n",
                           held.text.size());
            return Outcome::Close;
        }
        if (start_playback(held))
            return Outcome::Started;
        if (held.client->protocol != nullptr && held.client->protocol->Refuse != nullptr)
            held.client->protocol->Refuse(held.client, 404);
        return Outcome::Close;
    }
    if (held.text.size() > kHeldTextMax) {
        STREAM_CONNLOG(kStreamLogWarning, "tunnel to a recording sent %zu bytes without a whole request: closed\n",
                       held.text.size());
        return Outcome::Close;
    }
    return Outcome::Keep;
}

} // namespace

void stream_held_tunnel_take(ClientNode *client, const char *source_text, int64_t now)
{
    if (g_held.size() >= kHeldMax) {
        STREAM_CONNLOG(kStreamLogWarning, "%zu tunnels to recordings wait for their login: one more refused\n",
                       g_held.size());
        Stream_Client_Free(client);
        return;
    }
    client->protocol = Protocol_Find("RTSP"); // what the tunnel carries: refusals answer in it
    g_held.push_back(HeldTunnel{client, source_text, "", "", now});
}

ClientNode *stream_held_tunnel_find(const char *cookie)
{
    for (HeldTunnel &held : g_held) {
        if (std::strcmp(stream_tunnel_cookie(held.client), cookie) == 0)
            return held.client;
    }
    return nullptr;
}

bool stream_held_tunnels_poll_set(std::vector<pollfd> &polled)
{
    bool waiting = false;
    for (const HeldTunnel &held : g_held) {
        waiting = waiting || stream_tunnel_request_pending(held.client);
        polled.push_back({held.client->fd, POLLIN, 0});
        stream_tunnel_poll_post(held.client, polled);
    }
    return waiting;
}

void stream_held_tunnels_serve(StreamInfo *info, int64_t now, int idle_ms)
{
    for (std::size_t i = 0; i < g_held.size();) {
        HeldTunnel &held = g_held[i];
        Outcome outcome = Outcome::Close;
        if (!take_input(held)) {
            VLOG(kLogAlways, "tunnel to a recording ended before it played\n");
        } else if (outcome = serve(info, held, now); outcome == Outcome::Keep && now - held.activeMs >= idle_ms) {
            STREAM_CONNLOG(kStreamLogConnection, "tunnel to a recording sent no login in %d ms: closed\n", idle_ms);
            outcome = Outcome::Close;
        }
        if (outcome == Outcome::Keep) {
            ++i;
            continue;
        }
        if (outcome == Outcome::Close)
            Stream_Client_Free(held.client);
        g_held.erase(g_held.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void stream_held_tunnels_close_all()
{
    for (HeldTunnel &held : g_held)
        Stream_Client_Free(held.client);
    g_held.clear();
}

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

#include "camera_log.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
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
    ClientNode *client;     // the GET half; its POST half is tunnelPostFd once it came
    std::string source;     // the hand-over text that chooses the profile's source
    std::string base64;     // POST bytes of a base64 group not complete yet
    std::string text;       // decoded requests not answered yet
    int64_t activeMs;       // hold or last request
};

// Touched by the stream thread only (hand-over intake and server loop).
std::vector<HeldTunnel> g_held;

bool is_base64_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}

// Decodes whole groups of four, one by one, so that a padded request followed by the next
// decodes right; the characters of an incomplete group wait in `base64`.
void decode_groups(HeldTunnel &held, std::string_view piece)
{
    for (char c : piece) {
        if (!is_base64_char(c))
            continue;
        held.base64.push_back(c);
        if (held.base64.size() < 4)
            continue;
        uint8_t out[4];
        int n = rtsp_base64_decode(out, held.base64, sizeof out);
        held.text.append(reinterpret_cast<const char *>(out), static_cast<std::size_t>(std::max(n, 0)));
        held.base64.clear();
    }
}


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
    if (client->requestPending) {
        // The POST's first text, given with it by the hand-over.
        decode_groups(held, client->request);
        client->request[0] = '\0';
        client->requestPending = 0;
    }
    char buf[2048];
    for (int fd : {client->fd, client->tunnelPostFd}) {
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
            if (fd == client->tunnelPostFd) // the GET half carries no requests
                decode_groups(held, std::string_view(buf, static_cast<std::size_t>(n)));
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
    std::snprintf(client->request, sizeof client->request, "%s", encoded);
    client->requestPending = 1;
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
        if (std::strcmp(held.client->sessionCookie, cookie) == 0)
            return held.client;
    }
    return nullptr;
}

bool stream_held_tunnels_poll_set(std::vector<pollfd> &polled)
{
    bool waiting = false;
    for (const HeldTunnel &held : g_held) {
        waiting = waiting || held.client->requestPending != 0;
        polled.push_back({held.client->fd, POLLIN, 0});
        if (held.client->tunnelPostFd > 0)
            polled.push_back({held.client->tunnelPostFd, POLLIN, 0});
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

std::size_t stream_tunnel_request_end(std::string_view text)
{
    std::size_t head = text.find("\r\n\r\n");
    if (head == std::string_view::npos)
        return head;
    std::size_t body = 0;
    stream_for_each_header_line(text.substr(0, head + 2), [&](std::string_view line) {
        constexpr std::string_view kName = "Content-Length:";
        if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0)
            body = std::strtoul(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
    });
    // Compared with what is left, not added to the head: a length near the largest number
    // would wrap around to a short request.
    if (body > text.size() - (head + 4))
        return std::string_view::npos;
    return head + 4 + body;
}

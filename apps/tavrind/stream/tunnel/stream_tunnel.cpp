/*
 * Keeps the two HTTP halves of a tunnelled RTSP connection in one client record and brings the
 * POST half's base64 text to the client's request buffer. Text is either pushed in by
 * stream_tunnel_give_request or pulled from the socket by stream_tunnel_read_post, and the flags
 * requestPending and base64 tell the two apart. Whoever consumes the text clears them with
 * stream_tunnel_request_done and stream_tunnel_text_done. Decoding and finding a request's end
 * work on plain strings and touch no client.
 */
#include "stream_tunnel.h"

#include "base64.h"
#include "stream_request.h"

#include "camera_log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void release_tunnel(StreamTunnel *tunnel) { delete tunnel; }

bool is_base64_char(char c)
{
    // '=' counts as part of the alphabet because padding has to fill up a group of four; the cast
    // is needed since isalnum is undefined for negative char values.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}

} // namespace

StreamTunnel *stream_tunnel_record(ClientNode *client)
{
    // When the allocation fails the pointer stays null, so callers must test the result, and a
    // later call tries again.
    if (client->tunnel == nullptr)
        client->tunnel = {new (std::nothrow) StreamTunnel{}, StreamTunnelDeleter{release_tunnel}};
    return client->tunnel.get();
}

bool stream_tunnel_open(ClientNode *client, const char *cookie)
{
    StreamTunnel *tunnel = stream_tunnel_record(client);
    if (tunnel == nullptr)
        return false;
    tunnel->tunnelled = true;
    // A null cookie keeps the one already stored; a longer one is cut to 1023 characters.
    if (cookie != nullptr)
        std::snprintf(tunnel->cookie, sizeof tunnel->cookie, "%s", cookie);
    return true;
}

bool stream_tunnel_is(const ClientNode *client) { return client->tunnel != nullptr && client->tunnel->tunnelled; }

bool stream_tunnel_request_pending(const ClientNode *client)
{
    return client->tunnel != nullptr && client->tunnel->requestPending;
}

bool stream_tunnel_text_is_post(const ClientNode *client)
{
    return client->tunnel != nullptr && (client->tunnel->base64 || client->tunnel->requestPending);
}

const char *stream_tunnel_cookie(const ClientNode *client)
{
    return client->tunnel != nullptr ? client->tunnel->cookie : "";
}

int stream_tunnel_post_fd(const ClientNode *client)
{
    // Descriptor 0 counts as no POST half, like a missing record.
    return client->tunnel != nullptr && client->tunnel->post.get() > 0 ? client->tunnel->post.get() : -1;
}

bool stream_tunnel_has_post(const ClientNode *client)
{
    return stream_tunnel_is(client) && stream_tunnel_post_fd(client) > 0;
}

void stream_tunnel_attach_post(ClientNode *client, int fd, std::string_view request)
{
    StreamTunnel *tunnel = stream_tunnel_record(client);
    if (tunnel == nullptr) {
        // The descriptor belongs to this function from the call on, so it is closed even when no
        // record can hold it.
        close(fd);
        return;
    }
    if (tunnel->post.get() > 0)
        VLOG(kLogAlways, "tunnel POST %d replaced by %d\n", tunnel->post.get(), fd);
    tunnel->post.reset(fd);
    if (!request.empty())
        stream_tunnel_give_request(client, request);
}

void stream_tunnel_give_request(ClientNode *client, std::string_view request)
{
    StreamTunnel *tunnel = stream_tunnel_record(client);
    if (tunnel == nullptr)
        return;
    // Text and flag change under one lock, so a thread that takes the same mutex finds both or
    // neither.
    pthread_mutex_lock(&client->mutex);
    // The view need not end in a null byte, so its length bounds the copy; text beyond the buffer
    // is cut off.
    std::snprintf(client->request, sizeof client->request, "%.*s", static_cast<int>(request.size()), request.data());
    tunnel->requestPending = true;
    pthread_mutex_unlock(&client->mutex);
}

ssize_t stream_tunnel_read_post(ClientNode *client)
{
    int fd = stream_tunnel_post_fd(client);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // Each read starts at the front of the buffer and overwrites what was there; one byte stays
    // free for the terminator. On 0 or an error, buffer and flag are left as they were.
    ssize_t n = recv(fd, client->request, kRequestBufferSize - 1, MSG_DONTWAIT);
    if (n > 0) {
        client->request[n] = '\0';
        client->tunnel->base64 = true;
    }
    return n;
}

bool stream_tunnel_wait_request(ClientNode *client)
{
    // Checked before reading, because a read would overwrite the text that is still waiting.
    if (stream_tunnel_request_pending(client))
        return true;
    if (stream_tunnel_read_post(client) <= 0)
        return false;
    // The read marked the text as base64; it now becomes a pending request, so
    // stream_tunnel_text_done no longer clears its mark, only stream_tunnel_request_done does.
    client->tunnel->base64 = false;
    client->tunnel->requestPending = true;
    return true;
}

void stream_tunnel_request_done(ClientNode *client)
{
    if (client->tunnel != nullptr)
        client->tunnel->requestPending = false;
}

void stream_tunnel_text_done(ClientNode *client)
{
    if (client->tunnel != nullptr)
        client->tunnel->base64 = false;
}

void stream_tunnel_poll_post(const ClientNode *client, std::vector<pollfd> &polled)
{
    int fd = stream_tunnel_post_fd(client);
    if (stream_tunnel_has_post(client))
        polled.push_back({fd, POLLIN, 0});
}

void stream_tunnel_shutdown_post(ClientNode *client)
{
    int fd = stream_tunnel_post_fd(client);
    if (fd > 0)
        shutdown(fd, SHUT_RDWR);
}

void stream_tunnel_decode(std::string &rest, std::string_view piece, std::string &out)
{
    for (char c : piece) {
        if (!is_base64_char(c))
            continue;
        rest.push_back(c);
        // Four characters give at most three bytes: "T1BUSU9OUw==" goes out as "OPT", "ION" and
        // "S".
        if (rest.size() < 4)
            continue;
        uint8_t group[4];
        int n = rtsp_base64_decode(group, rest, sizeof group);
        // A negative decoder result adds nothing, and the group is still discarded.
        out.append(reinterpret_cast<const char *>(group), static_cast<std::size_t>(std::max(n, 0)));
        rest.clear();
    }
}

std::size_t stream_tunnel_request_end(std::string_view text)
{
    std::size_t head = text.find("\r\n\r\n");
    if (head == std::string_view::npos)
        return head;
    std::size_t body = 0;
    // The two extra characters keep the line end of the last header.
    stream_for_each_header_line(text.substr(0, head + 2), [&](std::string_view line) {
        constexpr std::string_view kName = "Content-Length:";
        // strtoul needs a terminated string, hence the copy. A value that is not a number gives 0,
        // and a later matching line overrides an earlier one.
        if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0)
            body = std::strtoul(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
    });
    // Compared with what is left, not added to the head: a length near the largest number
    // would wrap around to a short request.
    if (body > text.size() - (head + 4))
        return std::string_view::npos;
    return head + 4 + body;
}

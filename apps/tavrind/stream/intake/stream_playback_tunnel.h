// Tunnels in HTTP to a recording (the GET half names the playback profile) wait on the
// stream thread, before any file is looked up, until a request on their POST half carries
// a valid login: like a playback request on the RTSP port, a request without one is
// answered 401 and the tunnel stays for the retry; with one, a tunnel that finds another
// playback running is answered 503 and closed; otherwise the profile starts with it and
// answers its requests from there on. A held tunnel that sends no request for the idle
// limit is closed.
#pragma once

#include "stream_types.h"

#include <cstdint>
#include <poll.h>
#include <string_view>
#include <vector>

// Takes a tunnel's GET half (cookie and tunnel flag set) whose hand-over text named the
// playback profile. The record belongs to the held tunnels from here on (closed when no
// room is left).
void stream_held_tunnel_take(ClientNode *client, const char *source_text, int64_t now_ms);
// The held tunnel whose GET half brought the cookie, or nullptr. Its POST half and text
// are given to it like to a tunnel of a running profile (tunnel POST descriptor; request
// text with the request-pending flag).
ClientNode *stream_held_tunnel_find(const char *cookie);
// The descriptors of the held tunnels, for the server loop's poll; true when a tunnel holds
// text that was handed over with its POST half (nothing to wait for then).
bool stream_held_tunnels_poll_set(std::vector<pollfd> &polled);
// Reads what the held tunnels' halves hold and answers or starts each whose request is
// complete; closes those that ended or stayed quiet for `idle_ms`.
void stream_held_tunnels_serve(StreamInfo *info, int64_t now_ms, int idle_ms);
void stream_held_tunnels_close_all();

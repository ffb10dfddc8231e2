// RTSP tunnelled in HTTP: a GET half that carries the replies and the stream, and a POST
// half whose body is the base64 request text, paired by their session cookie. The pair
// lives in one client record (the GET half's) through its tunnel record; the profile loop
// reads the POST half through the helpers here and otherwise serves the client as any
// other connection.
#pragma once

#include "stream_types.h"
#include "unique_fd.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct pollfd;

// The tunnel side of a client record, made on first use (ClientNode::tunnel): a record
// without one is no tunnel and holds no cookie.
struct StreamTunnel {
    UniqueFd post;        // the POST half, once it came
    char cookie[1024]{};  // the session cookie that pairs the halves ("" none)
    bool tunnelled = false;      // the client's connection is a tunnel half: its protocol is RTSP
    bool requestPending = false; // the request buffer holds POST text given with the POST half
    bool base64 = false;         // the request buffer holds bytes read from the POST half
    bool getAnswered = false;    // the GET half's reply has been sent
};

// The client's tunnel record, made when it has none; nullptr when memory is exhausted.
StreamTunnel *stream_tunnel_record(ClientNode *client);
// Makes the client a tunnel half, with `cookie` when not null. false: out of memory.
bool stream_tunnel_open(ClientNode *client, const char *cookie);

// What the record says, false/"" for a client without one.
bool stream_tunnel_is(const ClientNode *client);
bool stream_tunnel_request_pending(const ClientNode *client);
bool stream_tunnel_text_is_post(const ClientNode *client); // base64 or request pending
const char *stream_tunnel_cookie(const ClientNode *client);
// The POST half's descriptor of a tunnel, or -1.
int stream_tunnel_post_fd(const ClientNode *client);
// A tunnel half whose POST half has come: its requests arrive there.
bool stream_tunnel_has_post(const ClientNode *client);

// Gives the POST half `fd` to its tunnel: it replaces an earlier one, which is closed. The
// text that came with it, when not empty, waits in the request buffer for the profile.
void stream_tunnel_attach_post(ClientNode *client, int fd, std::string_view request);
// Gives the tunnel a request as POST text (base64) that waits in the request buffer for
// the profile, as the text that comes with a POST half does.
void stream_tunnel_give_request(ClientNode *client, std::string_view request);
// Reads what the POST half holds into the request buffer, without waiting; the text is
// marked as POST text. recv's result: > 0 bytes, 0 the half closed, < 0 with errno.
ssize_t stream_tunnel_read_post(ClientNode *client);
// A request of the tunnel that waits in the request buffer as POST text: the text given
// with the POST half, or else what the POST half holds now. false when it has asked
// nothing yet.
bool stream_tunnel_wait_request(ClientNode *client);
// The request given with the POST half has been answered.
void stream_tunnel_request_done(ClientNode *client);
// The request buffer no longer holds POST half bytes.
void stream_tunnel_text_done(ClientNode *client);
// Adds the POST half of a tunnel, when it has come, to a poll set (for requests).
void stream_tunnel_poll_post(const ClientNode *client, std::vector<pollfd> &polled);
// Ends the POST half's traffic both ways (its peer sees the end); the record still owns it.
void stream_tunnel_shutdown_post(ClientNode *client);

// Decodes a piece of a tunnel's base64 request text into `out`, group by group so that a
// padded request followed by the next decodes right; characters outside the alphabet are
// dropped, those of an incomplete group wait in `rest` for the next piece.
void stream_tunnel_decode(std::string &rest, std::string_view piece, std::string &out);
// The length of the first whole request (head and the body its Content-Length gives) of a
// tunnel's decoded text, or npos while it is incomplete, also for a length larger than
// the text.
std::size_t stream_tunnel_request_end(std::string_view text);

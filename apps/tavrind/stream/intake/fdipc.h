// The descriptor hand-over socket: a Unix datagram socket on which the web front end
// passes connected sockets (SCM_RIGHTS) with a short text that describes the request.
//
// Payload (at most 1024 bytes; NUL bytes count as blanks), classified from its end:
//   longer than 6 bytes and ending in "HTTP"  an HTTP push connection; the request text
//                                            begins at byte 12
//   second-to-last byte 'E'                  the GET half of an RTSP-over-HTTP tunnel; the
//                                            first word is the request path
//   anything else                            the POST half of a tunnel; when the
//                                            second-to-last byte is '1' its body lies
//                                            between the first blank and the next '&'
// The last "http_x_sessioncookie=<value>" item (up to the next '&' or the end) gives the
// cookie: the front end writes the one of the request's header behind the path, which may
// itself hold such text. A cookie of anything but base64 characters is no cookie.
#pragma once

#include "stream_types.h"

#include <cstddef>
#include <span>
#include <string_view>

enum FdipcKind {
    SS_HTTPMETHOD_NONE = -1,
    SS_HTTPMETHOD_GET = 0,
    SS_HTTPMETHOD_POST = 1,
    SS_HTTP_CONNECTION = 2,
};

inline constexpr std::size_t kFdipcPayloadMax = 1024;

struct FdipcRequest {
    int descriptor; // the passed socket; -1 when the datagram carried none
    int kind;       // FdipcKind
    char cookie[256];
    char text[1024];
    int length;     // bytes of the text to use
};

// Creates the datagram socket at `path` (a stale file is removed first). Its mode is 0660:
// only the owner and group of the daemon (the web front end) may hand connections over.
// 1 open, 0 failure.
int fdipc_server_init(FdipcServer *server, const char *path);
// Closes the socket and removes its file.
void fdipc_server_close(FdipcServer *server);
// One datagram without waiting: the payload bytes (0 or less when none came); *fd is the
// passed descriptor or -1.
int fdipc_recv(int socket, char *buffer, std::size_t size, int *fd);
// True for a session cookie of 1 to 255 base64 characters.
bool fdipc_cookie_valid(std::string_view cookie);
// Classifies a payload into the request (descriptor left as it is).
void fdipc_parse_payload(std::span<const char> payload, FdipcRequest *request);
// At most one hand-over, trying twice without waiting. 1 read, 0 none or no server. Every
// descriptor received belongs to the caller.
int fdipc_recv_request(FdipcServer *server, FdipcRequest *request);

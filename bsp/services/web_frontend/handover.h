// The web front end's side of the descriptor hand-over: what it makes of one HTTP request
// head, the datagram text it writes for the stream server, and the sending of the
// connection itself (SCM_RIGHTS) to "/tmp/unicast" under the camera root.
//
// Who answers what: the front end answers the GET half of an RTSP-over-HTTP tunnel itself
// ("HTTP/1.1 200 OK" with the type application/x-rtsp-tunnelled) before it hands the
// connection over, because the stream server keeps only the GET's path (to choose the
// profile) and never sees the GET as a request. Everything else on a handed-over
// connection (RTSP replies and media on the tunnel, the HTTP push response and its parts)
// is written by the stream server.
#pragma once

#include <string>
#include <string_view>

enum class WebRequestKind {
    TunnelGet,  // GET with an x-sessioncookie header: the tunnel's reply direction
    TunnelPost, // POST with an x-sessioncookie header: the tunnel's request direction
    Cgi,        // GET of "/cgi-bin/..." or "/cgi": answered by the front end's own pages
    Push,       // any other GET: an HTTP push stream
    Other,      // not for the stream server
};

struct WebRequest {
    WebRequestKind kind = WebRequestKind::Other;
    std::string method;
    std::string target; // the request path, "/live1" or "/stream?uri=live1"
    std::string cookie;
};

// Classifies a request head (request line and header lines, up to the blank line).
// A cookie that could break the datagram text (anything but the base64 characters
// letters, digits and "+/=", or longer than 255 characters) makes the request Other.
WebRequest web_parse_request(std::string_view head);

// The exact reply to a tunnel GET.
inline constexpr std::string_view kTunnelGetReply = "HTTP/1.1 200 OK\r\n"
                                                    "Content-Type: application/x-rtsp-tunnelled\r\n"
                                                    "Cache-Control: no-store\r\n"
                                                    "Pragma: no-cache\r\n\r\n";

// Datagram texts (at most 1024 bytes), read by the stream server from their end:
//   push:        "HTTP_CONNECT" (12 bytes), the request head, NUL, "HTTP"
//   tunnel GET:  "<path> http_x_sessioncookie=<cookie>&method=GET"
//   tunnel POST: "<path> <body>&http_x_sessioncookie=<cookie>&body=<1|0>;"
// The body of a POST (base64, no '&' or blank) is what already arrived after its head.
std::string web_push_payload(std::string_view head);
std::string web_tunnel_get_payload(const WebRequest &request);
std::string web_tunnel_post_payload(const WebRequest &request, std::string_view body);

// The longest prefix of `bytes` that is whole base64 groups (4 characters each).
std::size_t web_base64_prefix(std::string_view bytes);

// Sends `fd` with `payload` to the hand-over socket at `path`. 0, or -1 (errno set).
int web_hand_over(const std::string &path, int fd, std::string_view payload);

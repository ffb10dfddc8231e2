// The control's own CGI requests to the camera's web server: the SDK's CGI client with the
// control's request text (Content-Type "audio/basic", the password taken as the Digest HA1),
// a 4096-byte answer buffer and a result cut to 2047 characters.
#ifndef VIEWER_CGI_H
#define VIEWER_CGI_H

#include "cgi_client.h"

#include <string>

namespace viewer {

inline constexpr std::size_t kCgiAnswerBufferBytes = 4096;
inline constexpr std::size_t kCgiResultCharacters = 2047;

// The request for `path` to the control's server (texts already in the ANSI code page).
CgiRequest cgi_request(std::string host, int web_port, std::string user, std::string password_ha1, std::string path);

// The raw answer (status line, headers, body; at most 4095 bytes), or empty on any failure.
std::string cgi_get(const CgiRequest &request, const CCgiClient::Resolver &resolve = vexa::net::ResolveHost);

} // namespace viewer

#endif

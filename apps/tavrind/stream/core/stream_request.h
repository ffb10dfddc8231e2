// What the RTSP and HTTP requests share: the walk over a request's header lines and the
// Basic credential of its "Authorization:" line checked against a stream profile.
#pragma once

#include "stream_types.h"

#include <cstddef>
#include <string_view>

enum RtspAuthScheme : int32_t { RTSP_AUTH_NONE = 0, RTSP_AUTH_BASIC = 1, RTSP_AUTH_DIGEST = 2 };

// Longest header line passed on; a longer one is cut.
inline constexpr std::size_t kHeaderLineMax = 1023;

// Calls line(text) for each header line of the request: the lines behind the request line
// up to the empty line that ends the block (or the text's end), without CR LF, cut to
// kHeaderLineMax.
template <typename Fn>
void stream_for_each_header_line(std::string_view request, Fn &&line)
{
    std::size_t start = request.find('\n');
    while (start != std::string_view::npos) {
        std::string_view rest = request.substr(start + 1);
        std::size_t end = rest.find('\n');
        std::string_view text = rest.substr(0, end);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (text.empty())
            return;
        line(text.substr(0, kHeaderLineMax));
        start = end == std::string_view::npos ? end : start + 1 + end;
    }
}

// The value of an "Authorization:" line: its scheme (RtspAuthScheme) and the text after it
// into credential (cut to size - 1).
void stream_parse_authorization(std::string_view value, int32_t *scheme, char *credential, std::size_t size);

// True when the profile lets the credential in: no profile, authentication off, or the
// profile's credential check finds it.
bool stream_auth_admits(StreamInfo *info, const StreamProfile *profile, const char *credential);

// libFuzzer target: the header lines of an RTSP request (Transport, Session, CSeq,
// Content-Length, x-sessioncookie, Authorization) as the request parser reads them.
#include "rtsp_command.h"
#include "stream_request.h"

#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    RtspRequestHeader header{};
    Rtsp_Parse_Transport(&header, text);
    if (header.transportCount < 0 || header.transportCount > kRtspMaxTransports)
        __builtin_trap();
    Rtsp_Find_Transport(&header, RTSP_LOWER_UDP);
    Rtsp_Find_Transport(&header, RTSP_LOWER_TCP);
    RtspRequestHeader lines{};
    stream_for_each_header_line(text, [&](std::string_view line) { Rtsp_Parse_Header_Line(&lines, line); });
    if (strnlen(lines.session, sizeof lines.session) == sizeof lines.session ||
        strnlen(lines.credential, sizeof lines.credential) == sizeof lines.credential ||
        strnlen(lines.sessionCookie, sizeof lines.sessionCookie) == sizeof lines.sessionCookie)
        __builtin_trap();
    return 0;
}

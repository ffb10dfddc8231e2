#include "stream_route.h"

#include "stream_registry.h"
#include "stream_state.h"
#include "text_scan.h"

#include "camera_log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The method and URI words of the request line.
void request_line(const char *request, char (&method)[32], char (&uri)[1024])
{
    const char *cursor = request;
    copy_word(method, sizeof method, &cursor);
    copy_word(uri, sizeof uri, &cursor);
}

int configured_count(const StreamInfo *info)
{
    return std::clamp(info->profileCount2, 0, kStreamConfiguredProfileMax);
}

} // namespace

StreamProtocol *get_protocol(const char *request)
{
    if (request == nullptr)
        return nullptr;
    return get_protocol_of(std::string_view(request, strnlen(request, 1023)));
}

StreamProtocol *get_protocol_of(std::string_view request)
{
    // The protocol is the request line's: text further down (a header value, a URL in a
    // body) never decides it. Empty lines before the request are skipped.
    while (!request.empty() && (request.front() == '\r' || request.front() == '\n'))
        request.remove_prefix(1);
    std::size_t end = request.find('\n');
    std::string_view text = request.substr(0, end);
    if (contains_nocase(text, "RTSP/1.0"))
        return Protocol_Find("RTSP");
    if (contains_nocase(text, "HTTP/1.0") || contains_nocase(text, "HTTP/1.1"))
        return Protocol_Find("HTTP");
    if (contains_nocase(text, "SIP/2.0"))
        return Protocol_Find("SIP");
    if (end != std::string_view::npos || request.size() < kRequestBufferSize - 1)
        return nullptr;
    // A request line longer than the whole buffer never shows its version: its method
    // tells the protocol, so that it can be answered as too long.
    std::string_view method = text.substr(0, text.find(' '));
    for (std::string_view http : {"GET", "POST", "HEAD", "PUT", "DELETE"}) {
        if (method == http)
            return Protocol_Find("HTTP");
    }
    for (std::string_view rtsp : {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN", "GET_PARAMETER",
                                  "SET_PARAMETER", "ANNOUNCE", "RECORD"}) {
        if (method == rtsp)
            return Protocol_Find("RTSP");
    }
    return nullptr;
}

int Stream_Get_ProfileIndex(const StreamInfo *info, const char *request)
{
    if (info == nullptr || request == nullptr)
        return -1;
    char method[32];
    char uri[1024];
    request_line(request, method, uri);
    char path_buf[1024];
    int port = -1;
    split_url(nullptr, 0, nullptr, 0, &port, path_buf, sizeof path_buf, uri);

    std::string_view path(path_buf);
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    if (path.empty())
        return -1;
    constexpr std::string_view kPushMarker = "stream?uri=";
    if (std::size_t at = path.find(kPushMarker); at != std::string_view::npos)
        path.remove_prefix(at + kPushMarker.size());
    else if (path.find("file/") != std::string_view::npos)
        return kPlaybackProfileIndex;

    // A running profile's thread may rename its record (a live change) meanwhile.
    std::lock_guard<std::mutex> record(g_profileRecordMutex);
    for (int i = 0; i < configured_count(info); ++i) {
        std::string_view name(info->profiles[i].accessName, strnlen(info->profiles[i].accessName,
                                                                     sizeof info->profiles[i].accessName));
        if (name.empty())
            continue; // an empty name would match every path that holds a '?'
        if (path == name || path.find(std::string(name) + "?") != std::string_view::npos) {
            VLOG(0, "Got nMedia:%d [%s %.*s]\n", i, info->profiles[i].accessName, static_cast<int>(path.size()),
                 path.data());
            return i;
        }
    }
    return -1;
}

StreamSource *Stream_Get_Source(const StreamInfo *info, const char *request, char *argument,
                                std::size_t argument_size)
{
    if (argument == nullptr || argument_size == 0)
        return nullptr;
    argument[0] = '\0';
    if (info == nullptr || request == nullptr)
        return nullptr;
    char method[32];
    char uri[1024];
    request_line(request, method, uri);
    std::string_view u(uri);

    StreamSource *source = nullptr;
    if (u.find("/file/") != std::string_view::npos || u.find("filename=") != std::string_view::npos) {
        VLOG(1, "stream source: playback\n");
        if (u.find("realplay") == std::string_view::npos) {
            if (std::size_t at = u.find("/file/"); at != std::string_view::npos) {
                std::string_view rest = u.substr(at + std::strlen("/file"));
                std::size_t keep = std::min({rest.size(), std::size_t{255}, argument_size - 1});
                std::memcpy(argument, rest.data(), keep);
                argument[keep] = '\0';
                VLOG(0, "find stream source for %s\n", argument);
            }
            std::string_view arg(argument);
            if (arg.find(".avi") != std::string_view::npos)
                source = Source_Find("avi");
            else if (arg.find(".mp4") != std::string_view::npos)
                source = Source_Find("mp4");
        }
    } else {
        VLOG(1, "stream source: stream\n");
        source = Source_Find("stream");
        std::snprintf(argument, argument_size, "%s", info->video_socket_path ? info->video_socket_path : "");
    }
    VLOG(1, "argument(source)=%s, ptStreamSource=%p\n", argument, static_cast<void *>(source));
    return source;
}

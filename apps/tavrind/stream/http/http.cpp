/*
 * Serves a stream profile over plain HTTP as a multipart response, one part per frame. A request
 * passes through Http_Command_Process, which checks the request line, takes the profile name from
 * the target and lets Http_Send_Response match the profile, check the login, take a viewer place
 * and send the response header. After that, Http_Send_Stream turns frames into parts through
 * write_part. The steps share the ClientNode: start_to_sen separates a waiting connection from a
 * running push, and tdata holds the HttpPrivate that describes the current frame. Profile records
 * are read under g_profileRecordMutex, because a reload may change them.
 */
#include "http.h"

#include "stream_clock.h"
#include "stream_codec.h"
#include "stream_request.h"
#include "stream_state.h"
#include "stream_client_io.h"
#include "tcp_send.h"
#include "camera_log.h"

#include "text_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>

namespace {

constexpr char kMediaMarker[] = "/stream?uri=";

const char kNotFound[] = "HTTP/1.1 404 Not Found\r\n"
                         "Content-Length: 0\r\n"
                         "Connection: close\r\n\r\n";
// The WWW-Authenticate challenge is what makes a browser ask its user for a name and password and
// repeat the request.
const char kUnauthorized[] = "HTTP/1.1 401 Unauthorized\r\n"
                             "WWW-Authenticate: Basic realm=\"/\"\r\n"
                             "Content-Length: 0\r\n"
                             "Connection: close\r\n\r\n";

// Track 1 has a fixed type, while track 0 takes its type from the codec table. An unknown track or
// codec gives an empty string, not a failure, so http_part_header still builds a header, with an
// empty Content-Type value.
const char *content_type(int video_codec, int track)
{
    if (track == 1)
        return "audio/basic";
    if (track != 0) {
        VLOG_RAW(kLogAlways, "error track index:%d \n", track);
        return "";
    }
    const StreamCodecDescriptor *codec = stream_codec_find(video_codec);
    return codec != nullptr ? codec->contentType : "";
}

// The credential of the request's "Authorization:" line, if any.
std::string credential_of(std::string_view request)
{
    char credential[256] = "";
    stream_for_each_header_line(request, [&](std::string_view line) {
        constexpr std::string_view kAuthorization = "Authorization:";
        if (starts_with_nocase(line, kAuthorization)) {
            int32_t scheme = RTSP_AUTH_NONE;
            stream_parse_authorization(line.substr(kAuthorization.size()), &scheme, credential, sizeof credential);
        }
    });
    // Stays empty when no Authorization line was found, so the login check gets an empty string
    // and not a null pointer.
    return credential;
}

const char kUnavailable[] = "HTTP/1.1 503 Service Unavailable\r\n"
                            "Content-Length: 0\r\n"
                            "Connection: close\r\n\r\n";
const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\n"
                           "Content-Length: 0\r\n"
                           "Connection: close\r\n\r\n";
const char kMethodNotAllowed[] = "HTTP/1.1 405 Method Not Allowed\r\n"
                                 "Allow: GET\r\n"
                                 "Content-Length: 0\r\n"
                                 "Connection: close\r\n\r\n";
const char kUriTooLong[] = "HTTP/1.1 414 URI Too Long\r\n"
                           "Content-Length: 0\r\n"
                           "Connection: close\r\n\r\n";
// RTSP tunnelled in HTTP is served through the web port only.
const char kNoTunnel[] = "HTTP/1.1 501 Not Implemented\r\n"
                         "Content-Type: text/plain\r\n"
                         "Content-Length: 47\r\n"
                         "Connection: close\r\n\r\n"
                         "RTSP over HTTP is served through the web port\r\n";
static_assert(sizeof "RTSP over HTTP is served through the web port\r\n" - 1 == 47);

// Answers an error and ends the output, so that the peer closes the connection even
// while the client still sits in the intake's table.
int refuse(ClientNode *client, const char *answer, std::size_t length)
{
    stream_client_send_reply(client, answer, length);
    // Shutting down the write side while part of the answer is still queued would cut that answer
    // off, so it is done only when nothing is pending. The result is -1 in both cases, which lets
    // callers return it directly as their own refusal.
    if (!stream_client_tail_pending(client))
        shutdown(client->fd, SHUT_WR);
    return -1;
}

template <std::size_t N>
int refuse(ClientNode *client, const char (&answer)[N])
{
    // N counts the terminating NUL of the literal, which must not go out on the wire.
    return refuse(client, answer, N - 1);
}

// The request as read: its first requestLength bytes when that is set (a NUL among them
// stays visible), else the text up to its NUL.
std::string_view request_text(const ClientNode *client)
{
    int length = client->requestLength;
    if (length > 0 && length < kRequestBufferSize)
        return {client->request, static_cast<std::size_t>(length)};
    return {client->request, strnlen(client->request, kRequestBufferSize - 1)};
}

// True when a header line asks for RTSP tunnelled in HTTP.
bool asks_for_tunnel(std::string_view request)
{
    bool tunnel = false;
    // One matching line is enough. The session cookie header counts by itself, but the tunnel
    // media type counts only in Accept or Content-Type, so the same text in another header is
    // ignored.
    stream_for_each_header_line(request, [&](std::string_view line) {
        if (starts_with_nocase(line, "x-sessioncookie:") ||
            ((starts_with_nocase(line, "Accept:") || starts_with_nocase(line, "Content-Type:")) &&
             contains_nocase(line, "application/x-rtsp-tunnelled")))
            tunnel = true;
    });
    return tunnel;
}

} // namespace

HttpRequestLine http_request_line(std::string_view request)
{
    HttpRequestLine parsed;
    while (!request.empty() && (request.front() == '\r' || request.front() == '\n'))
        request.remove_prefix(1);
    std::size_t end = request.find('\n');
    if (end == std::string_view::npos) {
        // Without a line end, the size tells the two cases apart: text that fills the buffer means
        // the line was too long (414), anything shorter is an incomplete request (400).
        parsed.status = request.size() >= kRequestBufferSize - 1 ? 414 : 400;
        return parsed;
    }
    std::string_view line = request.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // Checked before the line is split, because the target is later handled as a C string and
    // would silently end at a NUL.
    if (line.find('\0') != std::string_view::npos) {
        parsed.status = 400;
        return parsed;
    }
    // Takes the next word off the front of line, skipping any run of spaces before it. With no
    // further space it takes the rest, and on an exhausted line it returns an empty view, so
    // missing words show up as empty.
    auto word = [&line] {
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        std::size_t blank = line.find(' ');
        std::string_view w = line.substr(0, blank);
        line.remove_prefix(w.size());
        return w;
    };
    parsed.method = word();
    parsed.target = word();
    parsed.version = word();
    // The last word() call must come after the three above, since it checks that nothing is left:
    // "GET /a b HTTP/1.1" has "b" as its version and fails.
    bool well_formed = !parsed.target.empty() && parsed.target.front() == '/' &&
                       parsed.version.starts_with("HTTP/") && word().empty();
    // The order of the tests decides which answer wins: malformed, then too long, then wrong
    // method. "HEAD /mjpeg HTTP/1.1" gives 405, but a HEAD with a target of 1024 characters gives
    // 414; the longest target accepted has 1023.
    parsed.status = !well_formed ? 400 : parsed.target.size() >= kHttpTargetMax ? 414 : parsed.method != "GET" ? 405 : 0;
    return parsed;
}

int http_part_header(char *buf, std::size_t size, int video_codec, int track, int length)
{
    int n = std::snprintf(buf, size, "--myboundary\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n",
                          content_type(video_codec, track), length);
    // snprintf returns the length the full text would need, so a value of size or more means the
    // header was cut short. For image/jpeg and a length of 1000 the result is 14 + 26 + 22 + 2 =
    // 64.
    return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : n;
}

int Http_Send_NotFound(ClientNode *client) { return refuse(client, kNotFound, sizeof kNotFound - 1); }

int Http_Parse_Request(ClientNode *client) { return Http_Command_Process(client); }

int Http_Command_Process(ClientNode *client)
{
    if (client->start_to_sen)
        return 0; // a further request on a running push changes nothing
    std::string_view text = request_text(client);
    // The view in text keeps its own length, so clearing the field does not shorten it. It still
    // points into client->request, which must stay unchanged until this request is handled.
    client->requestLength = 0; // consumed
    HttpRequestLine line = http_request_line(text);
    // Looked at only for a well-formed GET; a tunnel request sent as POST gets the 405 answer
    // below.
    if (line.status == 0 && asks_for_tunnel(text)) {
        VLOG_RAW(kLogAlways, "RTSP over HTTP asked for on the stream port: refused\n");
        return refuse(client, kNoTunnel);
    }
    switch (line.status) {
    case 0:
        break;
    case 405:
        // The views have no terminating NUL, so the precision bounds the read; 32 also keeps a
        // long method from flooding the log.
        VLOG_RAW(kLogAlways, "http method %.*s refused\n", static_cast<int>(std::min<std::size_t>(line.method.size(), 32)),
                 line.method.data());
        return refuse(client, kMethodNotAllowed);
    case 414:
        VLOG_RAW(kLogAlways, "http request line too long: refused\n");
        return refuse(client, kUriTooLong);
    default:
        VLOG_RAW(kLogAlways, "malformed http request line: refused\n");
        return refuse(client, kBadRequest);
    }
    // strstr and the name copy need a terminated string, whereas line.target runs on into the rest
    // of the request.
    std::string url(line.target);
    const char *marker = std::strstr(url.c_str(), kMediaMarker);
    // Both "/stream?uri=mjpeg" and "/mjpeg" give "mjpeg": the first skips the 12 characters of the
    // marker, the second only the slash. Nothing is trimmed after the name, so "/mjpeg?x" looks
    // for a profile called "mjpeg?x".
    const char *name = marker != nullptr ? marker + sizeof kMediaMarker - 1 : url.c_str() + 1;
    copy_string_bounded(client->mediaName, sizeof client->mediaName, name);
    VLOG_RAW(kLogAlways, "url : %s, cmd : GET, protocol : %.*s\n", url_without_userinfo(url).c_str(),
             static_cast<int>(std::min<std::size_t>(line.version.size(), 16)), line.version.data());
    if (Http_Send_Response(client) < 0)
        return -1;
    // Set only after the response header was accepted for sending. From here on further requests
    // are ignored and Http_Check_Keepalive no longer applies its deadline.
    client->start_to_sen = 1;
    client->wait_KeyFrame = 1;
    return 0;
}

int Http_Match_Profile(ClientNode *client)
{
    VLOG_RAW(kLogAlways, "tClient->tRequest.media_name:%s \n", client->mediaName);
    StreamInfo *info = client->tInfo;
    if (info == nullptr) {
        VLOG_RAW(kLogAlways, "tInfo is NULL\n");
        return -1;
    }
    // The count and the client's copy of the tracks under the record lock: a reload may
    // rewrite them meanwhile.
    std::lock_guard record(g_profileRecordMutex);
    // Keeps the loop inside info->profiles whatever count the record holds.
    int count = std::clamp(info->profileCount, 0, kStreamConfiguredProfileMax);
    for (int i = 0; i < count; ++i) {
        const StreamProfile &profile = info->profiles[i];
        // An empty access name marks an entry that cannot be requested; without this test the
        // target "/" would match it. The first match wins.
        if (profile.accessName[0] == '\0' || std::strcmp(profile.accessName, client->mediaName) != 0)
            continue;
        client->serviceKind = 0;
        client->eConnectionType = 0;
        client->profileIndex = static_cast<int16_t>(i);
        client->trackCount = 0;
        if (profile.video.codecName[0] != '\0') {
            client->tracks[client->trackCount] = profile.video;
            client->videoTrackIndex = client->trackCount++;
            client->videoWanted = 1;
        }
        // Tracks are packed without gaps, so audio gets index 1 after a video track and index 0
        // without one. audioWanted is only cleared here; when the profile has audio it keeps the
        // value it had.
        if (profile.audio.codecName[0] != '\0' && profile.audio.codecId != 0 && profile.audioOn) {
            client->tracks[client->trackCount] = profile.audio;
            client->audioTrackIndex = client->trackCount++;
        } else {
            client->audioWanted = 0;
        }
        VLOG_RAW(0, "http Request is Unicast normal service\n");
        return i;
    }
    VLOG_RAW(0, "Request is Not Normal/Specific service\n");
    return -1;
}

int Http_Send_Response(ClientNode *client)
{
    int index = Http_Match_Profile(client);
    if (index < 0)
        return Http_Send_NotFound(client);
    // Http_Command_Process has already cleared requestLength, so the text is measured again up to
    // its first NUL.
    std::string_view text(client->request, strnlen(client->request, kRequestBufferSize - 1));
    bool allowed;
    {
        // The enclosing block releases the lock before any answer is written, so no socket write
        // from here happens while the record is held.
        std::lock_guard record(g_profileRecordMutex); // a reload may switch the login meanwhile
        allowed = stream_auth_admits(client->tInfo, &client->tInfo->profiles[index], credential_of(text).c_str());
    }
    if (!allowed) {
        VLOG_RAW(kLogAlways, "http push to %s refused: no valid credentials\n", client->mediaName);
        return refuse(client, kUnauthorized, sizeof kUnauthorized - 1);
    }
    // A push holds a viewer place like an RTSP session, wherever it came in.
    int limit = stream_client_limit(client->tInfo);
    // Comes after the login check, so that a request without valid credentials never uses up a
    // place. http_close gives the place back.
    if (!stream_viewer_take(client, limit)) {
        VLOG_RAW(kLogAlways, "http push to %s refused: %d viewers already\n", client->mediaName, limit);
        return refuse(client, kUnavailable);
    }
    return stream_client_send_reply(client, kHttpPushResponse, sizeof kHttpPushResponse - 1);
}

namespace {

// The video codec the record gives, read under the record lock (a reload may rewrite it).
int record_video_codec(const ClientNode *client)
{
    if (client->profile == nullptr)
        return 0;
    std::lock_guard record(g_profileRecordMutex);
    return client->profile->video.codecId;
}

// One part: the boundary and headers, the payload and the closing line, sent together.
int write_part(ClientNode *client, const uint8_t *data, int video_codec)
{
    auto *priv = static_cast<HttpPrivate *>(client->tdata);
    // An empty frame or missing data counts as a failure, not as a skipped frame as an oversized
    // one does below.
    if (priv == nullptr || priv->length <= 0 || data == nullptr) {
        VLOG_RAW(kLogAlways, "Http_Output_Write no data source_len:%d %d\n", priv != nullptr ? priv->length : 0,
                 26);
        return -1;
    }
    char header[128];
    int header_length = http_part_header(header, sizeof header, video_codec, priv->track, priv->length);
    // The 2 is the closing CR LF: a 64 byte header and 1000 bytes of payload make 1066. A
    // header_length of -1 wraps in this unsigned sum (1000 would give 1001), so the test below
    // also checks header_length itself.
    std::size_t part = static_cast<std::size_t>(header_length) + static_cast<std::size_t>(priv->length) + 2;
    if (header_length < 0 || part > kHttpPartMax) {
        VLOG_RAW(kLogAlways, "http part of %zu bytes exceeds %zu: frame dropped\n", part, kHttpPartMax);
        return kStreamWouldBlock;
    }
    static const char kPartEnd[] = "\r\n";
    iovec parts[] = {
        {header, static_cast<std::size_t>(header_length)},
        {const_cast<uint8_t *>(data), static_cast<std::size_t>(priv->length)},
        {const_cast<char *>(kPartEnd), 2},
    };
    int result = stream_client_send_frame(client, parts, 3);
    if (result == 0 || result == kStreamWouldBlock)
        return result;
    // Any other result is read as a negated errno value, hence the sign change for strerror; the
    // caller sees only -1.
    VLOG_RAW(kLogAlways, "http_output - Send packet Error! %s %d \n", std::strerror(-result), result);
    return -1;
}

} // namespace

int Http_Send_Stream(ClientNode *client, const StreamFrame *frame)
{
    auto *priv = static_cast<HttpPrivate *>(client->tdata);
    if (priv == nullptr || frame == nullptr)
        return -1;
    // write_part reads length and track from this record and not from the frame, so they must be
    // set before the call. The time stamp is stored too but does not go into the part's headers.
    priv->length = frame->length;
    priv->track = 0;
    priv->seconds = frame->time.seconds;
    priv->microseconds = frame->time.microseconds;
    // A profile thread hands each video frame over with its own copy of the track.
    int video_codec = frame->kind == 0 && frame->track != nullptr ? frame->track->codecId : record_video_codec(client);
    return write_part(client, frame->data, video_codec);
}

int Http_Output_Write(ClientNode *client, const uint8_t *data)
{
    // Relies on the caller having filled length and track in the client's HttpPrivate; only the
    // codec is looked up here.
    return write_part(client, data, record_video_codec(client));
}

// Returns 1 to keep the client and 0 to end it. A joinedMs of 0 or less gives no start to count
// from, so that client is kept. One that joined at 10000 is kept at 14999 and ended at 15000.
int Http_Check_Keepalive(ClientNode *client)
{
    // A running push never times out; a connection that never got its answer is no
    // viewer and is ended at the request deadline.
    if (client->start_to_sen || client->joinedMs <= 0 || stream_now_ms() - client->joinedMs < kHttpRequestDeadlineMs)
        return 1;
    VLOG_RAW(kLogAlways, "http connection without a request in %lld ms: closed\n",
             static_cast<long long>(kHttpRequestDeadlineMs));
    return 0;
}

namespace {
void http_not_found(ClientNode *client) { Http_Send_NotFound(client); }
void http_close(ClientNode *client) { stream_viewer_release(client); }
} // namespace

// privateSize has to match the type that Http_Send_Stream and write_part cast tdata to.
StreamProtocol http_protocol = {
    .name = "HTTP",
    .privateSize = sizeof(HttpPrivate),
    .Init = nullptr,
    .Open_Client = nullptr,
    .Parse_Request = Http_Parse_Request,
    .Send_Stream = Http_Send_Stream,
    .Check_Keepalive = Http_Check_Keepalive,
    .Close_Client = http_close,
    .Not_Found = http_not_found,
    // A refused push (not a GET, no such profile, no credentials) is answered and closed: it
    // would never be sent anything, yet count against the limit.
    .refusalEndsClient = true,
    .Refuse = nullptr,
    .next = nullptr,
};

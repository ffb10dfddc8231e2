// HTTP push: a stream profile served to plain HTTP clients as one endless response of
// type multipart/x-mixed-replace, one part per frame. The operations of the "HTTP"
// stream protocol.
#pragma once

#include "stream_types.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The client's protocol data, written by the senders before each Http_Send_Stream.
struct HttpPrivate {
    int32_t length;        // payload bytes of the frame to send
    int32_t track;         // 0 video, 1 audio
    uint32_t seconds;      // time stamp of the frame
    uint32_t microseconds;
};
static_assert(sizeof(HttpPrivate) == 16);
static_assert(offsetof(HttpPrivate, length) == 0 && offsetof(HttpPrivate, track) == 4 &&
              offsetof(HttpPrivate, seconds) == 8 && offsetof(HttpPrivate, microseconds) == 12);

// Largest part (headers, payload and closing CR LF); a frame whose part is larger is dropped.
inline constexpr std::size_t kHttpPartMax = 2074624;
// The response header, exactly these 82 bytes.
inline constexpr char kHttpPushResponse[] = "HTTP/1.1 200 OK\r\n"
                                            "Content-Type: multipart/x-mixed-replace;boundary=--myboundary\r\n\r\n";

extern StreamProtocol http_protocol;

// Longest request target served (the request buffer holds the whole head).
inline constexpr std::size_t kHttpTargetMax = 1024;
// How long a connection on a profile may go without a push started (its request answered).
inline constexpr int64_t kHttpRequestDeadlineMs = 5000;

// The request line of an HTTP request (leading empty lines skipped), read by itself: the
// words after it never decide the method or the protocol. status 0 for a GET of a target
// beginning with '/' and an "HTTP/" version; else the answer it gets: 414 when the line
// or its target is too long, 405 for any other method, 400 when it is malformed (a NUL
// in it, a word missing or one too many). Views into the request.
struct HttpRequestLine {
    std::string_view method, target, version;
    int status = 400;
};
HttpRequestLine http_request_line(std::string_view request);

// Parse_Request: Http_Command_Process.
int Http_Parse_Request(ClientNode *client);
// Handles the request text in the client's request buffer: a GET naming a profile is
// answered with the response header and starts the push at the next key frame. 0, or -1
// when the client is to be dropped after its answer: a request line that is not a GET
// (405, 414 or 400, see http_request_line), a request for RTSP tunnelled in HTTP (501:
// tunnels come through the web port), an unknown profile (404), missing or refused
// credentials on a profile with authentication (401).
int Http_Command_Process(ClientNode *client);
// Profile index whose access name equals the client's media name, with the client's
// tracks filled; -1 when none does.
int Http_Match_Profile(ClientNode *client);
// Sends the response header for the matched profile, or the 404 or 401 answer and ends
// the connection's output. The send result, or -1 when the push must not start.
int Http_Send_Response(ClientNode *client);
// Answers "404 Not Found" and ends the connection's output; -1. Also the Not_Found
// operation, for a connection handed over by the web front end whose path names no profile.
int Http_Send_NotFound(ClientNode *client);
// Send_Stream: the frame into the client's HttpPrivate, then Http_Output_Write.
int Http_Send_Stream(ClientNode *client, const StreamFrame *frame);
// Writes one part with `tdata.length` bytes of `data`. 0 sent (or under way), kStreamWouldBlock skipped
// (an earlier part is still going out, or the frame does not fit a part: the caller
// waits for the next key frame), -1 failed (the caller drops the client).
int Http_Output_Write(ClientNode *client, const uint8_t *data);
// Check_Keepalive: a running push never times out; a connection whose push has not started
// kHttpRequestDeadlineMs after it joined its profile is ended.
int Http_Check_Keepalive(ClientNode *client);

// Headers of one part ("--myboundary", Content-Type by the profile's video codec or
// "audio/basic" for track 1, Content-Length) into buf; their length, or -1 when buf is short.
int http_part_header(char *buf, std::size_t size, int video_codec, int track, int length);

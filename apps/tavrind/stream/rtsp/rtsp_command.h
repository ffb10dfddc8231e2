// RTSP 1.0 requests and responses: the request parser, the status table, the reply head
// and error reply, Basic authentication against the stream profile, the methods answered
// here (OPTIONS, GET_PARAMETER, SET_PARAMETER), pipelined requests, the base64 half of
// RTSP tunnelled in HTTP, and interleaved '$' frames mixed with the requests.
#pragma once

#include "stream_request.h"
#include "stream_types.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

enum RtspState : int32_t {
    RTSP_STATE_INIT = 0,
    RTSP_STATE_AUTH = 2,
    RTSP_STATE_DESCRIBED = 3,
    RTSP_STATE_READY = 4,
    RTSP_STATE_PAUSED = 5,
    RTSP_STATE_PLAYING = 6,
    RTSP_STATE_TEARDOWN = 7,
    RTSP_STATE_ERROR = 9,
};

enum RtspLowerTransport : int32_t { RTSP_LOWER_UDP = 0, RTSP_LOWER_TCP = 1, RTSP_LOWER_UDP_MULTICAST = 2 };

inline constexpr int kRtspMaxTransports = 8;

// One comma-separated entry of a Transport header. Addresses in host byte order.
struct RtspTransport {
    int32_t interleavedMin, interleavedMax;
    int32_t portMin, portMax;
    int32_t clientPortMin, clientPortMax;
    int32_t serverPortMin, serverPortMax;
    int32_t ttl;
    uint32_t destination, source;
    int32_t lowerTransport;
    int32_t multicast;
};

// The parsed header lines of one request; cleared before each request.
struct RtspRequestHeader {
    int32_t cseq;
    int32_t transportCount;
    RtspTransport transports[kRtspMaxTransports];
    char session[512];
    char sessionCookie[256];
    int32_t authScheme;
    char credential[256];
    int32_t contentLength; // body bytes that follow the header block
    // The whole request text, for the lines that methods look up themselves
    // ("Scale:", "Range:", "User-Agent:").
    std::string_view text;
};

// A reply under construction. Appends are bounded; one that does not fit marks the reply
// as overflowed, and the dispatcher then answers 500 in its place.
inline constexpr std::size_t kRtspReplySize = 4096;
struct RtspReply {
    char text[kRtspReplySize];
    std::size_t length;
    bool overflow;

    void reset();
    void append(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void append_text(std::string_view text);
};

// Handler of one method: builds its reply into `reply` and returns its length (0: no reply).
using RtspMethodHandler = int (*)(ClientNode *client, RtspReply &reply, const char *url,
                                  const RtspRequestHeader &header);

// Reason text of a status code ("Unknown Error" for codes outside the table).
const char *Rtsp_Status_Text(int code);
// Status line, "CSeq: %d" with the client's sequence word and the Date line.
int Rtsp_Reply_Header(ClientNode *client, RtspReply &reply, int code);
void Rtsp_Set_Error(ClientNode *client, int code);
// Reply head of the pending code and an empty line; the state becomes RTSP_STATE_ERROR
// unless the code is 405, 455, 457 or 505.
int Rtsp_Reply_Error(ClientNode *client, RtspReply &reply);

int Rtsp_Command_Options(ClientNode *client, RtspReply &reply, const char *url, const RtspRequestHeader &header);
int Rtsp_Command_Parameter(ClientNode *client, RtspReply &reply, const char *url, const RtspRequestHeader &header);

// Handles every complete request in the client's request buffer (the first requestLength
// bytes when that is set, else the text up to its NUL) together with what an earlier call
// kept, and sends each reply before the next request. 0 when done, -1 without a client.
// On a tunnel client the text is base64 when `base64` or `requestPending` is set (it came
// from the POST half) and only interleaved frames when it came from the GET half of a
// tunnel with a POST connection of its own. A request that cannot end within one request
// buffer is answered 414 or 400, the output is ended and further input dropped.
int Rtsp_Command_Process(ClientNode *client);
// The "RTSP" protocol's Parse_Request operation.
int Rtsp_Parse_Request(ClientNode *client);

// True when the profile lets the request's credential in: no profile, authentication off,
// or the profile's credential check finds it.
bool Rtsp_Check_Auth(StreamInfo *info, const StreamProfile *profile, const RtspRequestHeader &header);
// The 401 reply with the Basic challenge; the client's state becomes RTSP_STATE_AUTH.
int Rtsp_Reply_Unauthorized(ClientNode *client, RtspReply &reply);

// Parsers. Each takes its input as a bounded view; values are cut to their fields.
void Rtsp_Parse_Header_Line(RtspRequestHeader *header, std::string_view line);
void Rtsp_Parse_Transport(RtspRequestHeader *header, std::string_view text);
void Rtsp_Parse_Authorization(RtspRequestHeader *header, std::string_view text);
// A decimal minimum and an optional "-maximum" (the maximum defaults to the minimum).
// Advances the cursor; false when no digit stands at it.
bool parse_number_range(int *minimum, int *maximum, std::string_view *cursor);
const RtspTransport *Rtsp_Find_Transport(const RtspRequestHeader *header, int lower_transport);


#include "rtsp_command.h"

#include "stream_request.h"
#include "text_scan.h"

#include "rtsp_session.h"
#include "stream_client_io.h"
#include "stream_clock.h"
#include "stream_state.h"
#include "stream_tunnel.h"
#include "tcp_send.h"
#include "camera_log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr std::size_t kMethodSize = 32;
constexpr std::size_t kUrlSize = 1024;
constexpr std::size_t kProtocolSize = 32;
constexpr std::size_t kTransportWordMax = 15;
// An incomplete request longer than one request buffer will never be answered.
constexpr std::size_t kCarryMax = kRequestBufferSize - 1;

struct StatusEntry {
    int code;
    const char *text;
};

constexpr StatusEntry kStatusTable[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {414, "Request-URI Too Long"},
    {453, "Not Enough Bandwidth"},
    {454, "Session Not Found"},
    {455, "Method Not Valid in This State"},
    {457, "Invalid Range"},
    {459, "Aggregate operation not allowed"},
    {460, "Only aggregate operation allowed"},
    {461, "Unsupported transport"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "RTSP Version not supported"},
};

// The methods this server knows, matched exactly. A method without a handler is
// answered 501 Not Implemented with the client's state kept.
struct MethodEntry {
    const char *name;
    RtspMethodHandler handler;
};

const MethodEntry kMethods[] = {
    {"DESCRIBE", Rtsp_Command_Describe},
    {"OPTIONS", Rtsp_Command_Options},
    {"GET_PARAMETER", Rtsp_Command_Parameter},
    {"SET_PARAMETER", Rtsp_Command_Parameter},
    {"SETUP", Rtsp_Command_Setup},
    {"PLAY", Rtsp_Command_Play},
    {"PAUSE", Rtsp_Command_Pause},
    {"TEARDOWN", Rtsp_Command_Teardown},
};

const char kTunnelGetReply[] = "HTTP/1.1 200 OK\r\n"
                               "Content-Type: application/x-rtsp-tunnelled\r\n"
                               "Cache-Control: no-store\r\n"
                               "Pragma: no-cache\r\n\r\n";

// Copies the characters up to the first one that stop() accepts into dest (cut to
// size - 1, NUL-terminated) and advances the cursor past all of them.
template <typename Stop>
void copy_until(char *dest, std::size_t size, std::string_view *cursor, Stop stop)
{
    std::size_t n = 0;
    while (n < cursor->size() && !stop((*cursor)[n]))
        ++n;
    std::size_t kept = std::min(n, size - 1);
    std::memcpy(dest, cursor->data(), kept);
    dest[kept] = '\0';
    cursor->remove_prefix(n);
}

// A decimal number at the cursor, clamped to int; false without a digit.
bool parse_decimal(int *value, std::string_view *cursor)
{
    std::size_t i = 0;
    long long number = 0;
    while (i < cursor->size() && std::isdigit(static_cast<unsigned char>((*cursor)[i]))) {
        number = std::min<long long>(number * 10 + ((*cursor)[i] - '0'), INT_MAX);
        ++i;
    }
    if (i == 0)
        return false;
    *value = static_cast<int>(number);
    cursor->remove_prefix(i);
    return true;
}

int decimal_value(std::string_view text)
{
    skip_blanks(&text);
    int value = 0;
    parse_decimal(&value, &text);
    return value;
}

int32_t now_seconds() { return static_cast<int32_t>(stream_now_ms() / 1000); }

// End of the request that starts the text (just after its blank line), or npos.
std::size_t request_end(std::string_view text)
{
    std::size_t crlf = text.find("\r\n\r\n");
    std::size_t lf = text.find("\n\n");
    std::size_t end = std::string_view::npos;
    if (crlf != std::string_view::npos)
        end = crlf + 4;
    if (lf != std::string_view::npos && lf + 2 < end)
        end = lf + 2;
    return end;
}

std::size_t request_length(const ClientNode *client)
{
    int length = client->requestLength;
    if (length > 0 && length < kRequestBufferSize && client->request[length] == '\0')
        return static_cast<std::size_t>(length);
    return strnlen(client->request, kRequestBufferSize - 1);
}

void keep_incomplete(std::string &carry, std::string_view rest)
{
    if (rest.size() > kCarryMax) {
        VLOG(kLogAlways, "request of more than %zu bytes without its end: dropped\n", kCarryMax);
        return;
    }
    carry.assign(rest);
}

// Answers a request that can never be completed within one request buffer: 414 when its
// request line alone does not fit, else 400, with its CSeq when that much arrived. No
// further input is taken, and the output ends once the answer is out, so that the peer
// closes the connection (a close with its unread request would reset the answer away).
void refuse_overlong(ClientNode *client, StreamClientIo &io, std::string_view text)
{
    bool line_fits = text.find('\n') != std::string_view::npos;
    RtspRequestHeader header{};
    stream_for_each_header_line(text, [&](std::string_view line) {
        if (starts_with_nocase(line, "CSeq:"))
            header.cseq = decimal_value(line.substr(5));
    });
    client->sequence = header.cseq;
    RtspReply reply;
    reply.reset();
    Rtsp_Set_Error(client, line_fits ? 400 : 414);
    Rtsp_Reply_Error(client, reply);
    VLOG(kLogAlways, "request of more than %zu bytes: answered %d and closed\n", kCarryMax, client->pendingStatus);
    stream_client_send_reply(client, reply.text, reply.length);
    io.inputClosed = true;
    io.carry.clear();
    io.decodedCarry.clear();
    if (!stream_client_tail_pending(client))
        shutdown(client->fd, SHUT_WR);
}

// Parses and answers one complete request. Returns the length of the body that follows it.
std::size_t handle_request(ClientNode *client, std::string_view request)
{
    std::string_view cursor = request;
    char method[kMethodSize];
    char url[kUrlSize];
    char protocol[kProtocolSize];
    copy_word(method, sizeof method, &cursor);
    copy_word(url, sizeof url, &cursor);
    copy_word(protocol, sizeof protocol, &cursor);

    if (std::strcmp(method, "POST") == 0 && contains_nocase(request, "application/x-rtsp-tunnelled")) {
        // The POST half of a tunnel: its body is the base64 request stream, which follows
        // the header block and is decoded from there on; the POST itself is not answered.
        if (!stream_tunnel_open(client, nullptr))
            VLOG(kLogAlways, "RTSP over HTTP tunnel POST: no memory for the tunnel\n");
        else
            VLOG(0, "RTSP over HTTP tunnel POST\n");
        return 0;
    }

    RtspRequestHeader header{};
    header.text = request;
    stream_for_each_header_line(request, [&](std::string_view line) { Rtsp_Parse_Header_Line(&header, line); });
    std::size_t body = static_cast<std::size_t>(std::max(header.contentLength, 0));

    if (header.sessionCookie[0] != '\0' && std::strcmp(method, "GET") == 0) {
        StreamTunnel *tunnel = stream_tunnel_record(client);
        if (tunnel == nullptr || tunnel->getAnswered)
            return body;
        std::snprintf(tunnel->cookie, sizeof tunnel->cookie, "%s", header.sessionCookie);
        stream_client_send_reply(client, kTunnelGetReply, sizeof kTunnelGetReply - 1);
        tunnel->getAnswered = true;
        return body;
    }

    client->sequence = header.cseq;
    RtspReply reply;
    reply.reset();
    bool allowed;
    {
        // A reload may switch the profile's login on or off meanwhile.
        std::lock_guard record_lock(g_profileRecordMutex);
        allowed = Rtsp_Check_Auth(client->tInfo, client->profile, header);
    }
    if (!allowed) {
        Rtsp_Reply_Unauthorized(client, reply);
    } else {
        if (header.transportCount > 0 && header.transports[0].multicast)
            client->eConnectionType = RTSP_CONNECTION_MULTICAST;
        const MethodEntry *entry = nullptr;
        for (const MethodEntry &m : kMethods) {
            if (std::strcmp(m.name, method) == 0)
                entry = &m;
        }
        if (entry == nullptr) {
            Rtsp_Set_Error(client, 405);
            Rtsp_Reply_Error(client, reply);
        } else if (entry->handler == nullptr) {
            Rtsp_Reply_Header(client, reply, 501);
            reply.append_text("\r\n");
        } else {
            entry->handler(client, reply, url, header);
        }
    }
    if (reply.overflow) {
        VLOG(kLogAlways, "reply to %s does not fit %zu bytes\n", method, kRtspReplySize);
        reply.reset();
        Rtsp_Set_Error(client, 500);
        Rtsp_Reply_Error(client, reply);
    }
    if (reply.length > 0) {
        client->lastRequestTime = now_seconds();
        stream_client_send_reply(client, reply.text, reply.length);
    }
    return body;
}

// Where a piece of input comes from, which decides how it is read.
enum class Input {
    Plain,   // the client's own connection: requests and interleaved frames
    Decoded, // requests decoded from a tunnel's base64 half
    GetHalf, // the GET half of a tunnel: interleaved frames only, never decoded
};

void process_text(ClientNode *client, StreamClientIo &io, std::string_view text, Input input);

// Decodes a piece of the base64 request stream of a tunnel; a group of fewer than four
// characters waits for the next piece, so that pieces may split the text anywhere.
void decode_tunnel(ClientNode *client, StreamClientIo &io, std::string_view text)
{
    std::string input = std::move(io.decodedCarry);
    io.decodedCarry.clear();
    stream_tunnel_decode(io.base64Rest, text, input);
    process_text(client, io, input, Input::Decoded);
}

// True when raw input of a tunnel client is base64 request text: it came from the POST
// half (handed over or read from its own descriptor), or the tunnel has no separate POST
// connection and the text does not read as a plain request.
bool tunnel_text_is_base64(const ClientNode *client, const StreamClientIo &io, std::string_view rest)
{
    if (stream_tunnel_text_is_post(client))
        return true;
    return !io.base64Rest.empty() || (rest.size() > 10 && !contains_nocase(rest, "rtsp"));
}

void process_text(ClientNode *client, StreamClientIo &io, std::string_view text, Input input)
{
    bool get_half = input == Input::GetHalf;
    std::string &carry = get_half ? io.getHalfCarry : input == Input::Decoded ? io.decodedCarry : io.carry;
    std::size_t &skip = get_half ? io.getHalfSkip : io.skip;
    std::size_t pos = 0;
    while (pos < text.size() && !io.inputClosed) {
        if (skip > 0) {
            std::size_t n = std::min(skip, text.size() - pos);
            skip -= n;
            pos += n;
            continue;
        }
        std::string_view rest = text.substr(pos);
        // Interleaved data ('$', channel, 16-bit length, payload), such as the client's
        // RTCP reports, is recognised before anything else: its bytes are neither request
        // text nor base64. Skipped by its length, never answered.
        if (rest.front() == '$') {
            if (rest.size() < 4) {
                keep_incomplete(carry, rest);
                return;
            }
            skip = 4 + (static_cast<std::size_t>(static_cast<uint8_t>(rest[2])) << 8 | static_cast<uint8_t>(rest[3]));
            client->lastRequestTime = now_seconds();
            continue;
        }
        if (get_half || rest.front() == '\r' || rest.front() == '\n') {
            ++pos; // the GET half carries no requests: anything but a frame is dropped
            continue;
        }
        if (input == Input::Plain && stream_tunnel_is(client) && tunnel_text_is_base64(client, io, rest)) {
            decode_tunnel(client, io, rest);
            return;
        }
        std::size_t end = request_end(rest);
        if (end == std::string_view::npos) {
            if (rest.size() > kCarryMax)
                refuse_overlong(client, io, rest);
            else
                keep_incomplete(carry, rest);
            return;
        }
        if (pos > 0 || end < rest.size())
            VLOG(0, "Find another command behind current request, try to seperate them\n");
        skip = handle_request(client, rest.substr(0, end));
        pos += end;
    }
}

} // namespace

void RtspReply::reset()
{
    length = 0;
    overflow = false;
    text[0] = '\0';
}

void RtspReply::append(const char *fmt, ...)
{
    if (overflow)
        return;
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(text + length, sizeof text - length, fmt, args);
    va_end(args);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text - length) {
        overflow = true;
        text[length] = '\0';
        return;
    }
    length += static_cast<std::size_t>(n);
}

void RtspReply::append_text(std::string_view part)
{
    if (overflow)
        return;
    if (part.size() >= sizeof text - length) {
        overflow = true;
        return;
    }
    std::memcpy(text + length, part.data(), part.size());
    length += part.size();
    text[length] = '\0';
}

const char *Rtsp_Status_Text(int code)
{
    for (const StatusEntry &entry : kStatusTable) {
        if (entry.code == code)
            return entry.text;
    }
    return "Unknown Error";
}

int Rtsp_Reply_Header(ClientNode *client, RtspReply &reply, int code)
{
    std::size_t start = reply.length;
    time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &utc);
    reply.append("RTSP/1.0 %d %s\r\nCSeq: %d\r\nDate: %s GMT\r\n", code, Rtsp_Status_Text(code), client->sequence,
                 date);
    return static_cast<int>(reply.length - start);
}

void Rtsp_Set_Error(ClientNode *client, int code) { client->pendingStatus = code; }

int Rtsp_Reply_Error(ClientNode *client, RtspReply &reply)
{
    std::size_t start = reply.length;
    int code = client->pendingStatus;
    Rtsp_Reply_Header(client, reply, code);
    reply.append_text("\r\n");
    // A refused range leaves the session as it was: the client may ask again.
    if (code != 405 && code != 455 && code != 457 && code != 505)
        client->eRtspState = RTSP_STATE_ERROR;
    return static_cast<int>(reply.length - start);
}

int Rtsp_Command_Options(ClientNode *client, RtspReply &reply, const char *, const RtspRequestHeader &)
{
    std::size_t start = reply.length;
    reply.append("RTSP/1.0 %d %s\r\nCSeq: %d\r\nPublic: %s\r\n\r\n", 200, "OK", client->sequence,
                 "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, SET_PARAMETER");
    return static_cast<int>(reply.length - start);
}

int Rtsp_Command_Parameter(ClientNode *client, RtspReply &reply, const char *, const RtspRequestHeader &)
{
    std::size_t start = reply.length;
    reply.append("RTSP/1.0 %d %s\r\nCSeq: %d\r\n\r\n", 200, "OK", client->sequence);
    return static_cast<int>(reply.length - start);
}

int Rtsp_Command_Process(ClientNode *client)
{
    if (client == nullptr)
        return -1;
    StreamClientIo *io = stream_client_io(client);
    if (io == nullptr)
        return -1;
    // A tunnel with a POST connection of its own reads its GET half here only for the
    // client's interleaved reports: that text is never taken for base64.
    bool get_half = stream_tunnel_has_post(client) && !stream_tunnel_text_is_post(client);
    std::string &carry = get_half ? io->getHalfCarry : io->carry;
    std::string input = std::move(carry);
    carry.clear();
    input.append(client->request, request_length(client));
    client->requestLength = 0; // consumed: a stale length must not describe the next read
    if (!io->inputClosed)
        process_text(client, *io, input, get_half ? Input::GetHalf : Input::Plain);
    stream_tunnel_text_done(client);
    return 0;
}

int Rtsp_Parse_Request(ClientNode *client) { return Rtsp_Command_Process(client); }

int Rtsp_Reply_Unauthorized(ClientNode *client, RtspReply &reply)
{
    std::size_t start = reply.length;
    Rtsp_Reply_Header(client, reply, 401);
    reply.append_text("WWW-Authenticate: Basic realm=\"/\"\r\n\r\n");
    client->eRtspState = RTSP_STATE_AUTH;
    return static_cast<int>(reply.length - start);
}

bool Rtsp_Check_Auth(StreamInfo *info, const StreamProfile *profile, const RtspRequestHeader &header)
{
    return stream_auth_admits(info, profile, header.credential);
}

void Rtsp_Parse_Header_Line(RtspRequestHeader *header, std::string_view line)
{
    std::string_view value = line;
    auto take = [&](std::string_view prefix) {
        if (!starts_with_nocase(line, prefix))
            return false;
        value = line.substr(prefix.size());
        return true;
    };
    if (take("Session:")) {
        skip_blanks(&value);
        copy_until(header->session, sizeof header->session, &value, [](char c) { return c == ';'; });
    } else if (take("Content-Length:")) {
        header->contentLength = decimal_value(value);
    } else if (take("Transport:")) {
        Rtsp_Parse_Transport(header, value);
    } else if (take("CSeq:")) {
        header->cseq = decimal_value(value);
    } else if (take("x-sessioncookie: ")) {
        copy_until(header->sessionCookie, sizeof header->sessionCookie, &value, [](char) { return false; });
    } else if (take("Authorization:")) {
        Rtsp_Parse_Authorization(header, value);
    }
}

void Rtsp_Parse_Authorization(RtspRequestHeader *header, std::string_view text)
{
    stream_parse_authorization(text, &header->authScheme, header->credential, sizeof header->credential);
}

bool parse_number_range(int *minimum, int *maximum, std::string_view *cursor)
{
    if (!parse_decimal(minimum, cursor))
        return false;
    *maximum = *minimum;
    if (!cursor->empty() && cursor->front() == '-') {
        std::string_view after = cursor->substr(1);
        if (parse_decimal(maximum, &after))
            *cursor = after;
    }
    return true;
}

namespace {

bool is_spec_end(char c) { return c == ';' || c == ','; }

void parse_transport_parameter(RtspTransport &t, std::string_view *cursor)
{
    char name[32];
    copy_until(name, sizeof name, cursor, [](char c) { return c == '=' || is_spec_end(c); });
    bool has_value = !cursor->empty() && cursor->front() == '=';
    if (has_value)
        cursor->remove_prefix(1);
    auto is = [&](const char *word) { return std::strcmp(name, word) == 0; };
    if (has_value && is("port")) {
        parse_number_range(&t.portMin, &t.portMax, cursor);
    } else if (has_value && is("client_port")) {
        parse_number_range(&t.clientPortMin, &t.clientPortMax, cursor);
    } else if (has_value && is("server_port")) {
        parse_number_range(&t.serverPortMin, &t.serverPortMax, cursor);
    } else if (has_value && is("interleaved")) {
        parse_number_range(&t.interleavedMin, &t.interleavedMax, cursor);
    } else if (is("multicast")) {
        t.multicast = 1;
        if (t.lowerTransport == RTSP_LOWER_UDP)
            t.lowerTransport = RTSP_LOWER_UDP_MULTICAST;
    } else if (has_value && is("ttl")) {
        parse_decimal(&t.ttl, cursor);
    } else if (has_value && (is("destination") || is("source"))) {
        char address[16];
        copy_until(address, sizeof address, cursor, is_spec_end);
        in_addr parsed{};
        if (inet_aton(address, &parsed) != 0)
            (is("destination") ? t.destination : t.source) = ntohl(parsed.s_addr);
    }
    // whatever is left of the parameter (or an unknown one) up to the next ';' or ','
    while (!cursor->empty() && !is_spec_end(cursor->front()))
        cursor->remove_prefix(1);
}

} // namespace

void Rtsp_Parse_Transport(RtspRequestHeader *header, std::string_view text)
{
    header->transportCount = 0;
    while (!text.empty()) {
        RtspTransport t{};
        char word[kTransportWordMax + 1];
        skip_blanks(&text);
        copy_until(word, sizeof word, &text, [](char c) { return c == '/' || is_spec_end(c); }); // protocol
        if (!text.empty() && text.front() == '/')
            text.remove_prefix(1);
        copy_until(word, sizeof word, &text, [](char c) { return c == '/' || is_spec_end(c); }); // profile
        if (!text.empty() && text.front() == '/') {
            text.remove_prefix(1);
            copy_until(word, sizeof word, &text, is_spec_end);
            if (strcasecmp(word, "TCP") == 0)
                t.lowerTransport = RTSP_LOWER_TCP;
        }
        while (!text.empty() && text.front() == ';') {
            text.remove_prefix(1);
            skip_blanks(&text);
            parse_transport_parameter(t, &text);
        }
        if (header->transportCount < kRtspMaxTransports)
            header->transports[header->transportCount++] = t;
        if (text.empty())
            break;
        text.remove_prefix(1); // the ',' between transport entries
    }
}

const RtspTransport *Rtsp_Find_Transport(const RtspRequestHeader *header, int lower_transport)
{
    for (int i = 0; i < header->transportCount && i < kRtspMaxTransports; ++i) {
        if (header->transports[i].lowerTransport == lower_transport)
            return &header->transports[i];
    }
    return nullptr;
}


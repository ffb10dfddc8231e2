/*
 * Builds the requests of an RTSP session, sends them and reads the replies, over interleaved TCP,
 * UDP (transport 1) or an HTTP tunnel (transport 2). SendRequest() sends what BuildRequest()
 * makes; ParseReply() checks the status and passes the text on by request type. Realm, nonce,
 * track controls, session name and ports found in replies are kept in the object and go into later
 * requests. So the DESCRIBE reply has to be parsed before the first SETUP is built, and that
 * SETUP's reply before the second. Codecs, channels and server ports go to the CReceiverState.
 */
#include "rtsp_dialogue.h"

#include "base64.h"
#include "sdk_log.h"
#include "sdp.h"
#include "system.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kUserAgent[] = "User-Agent: VexaSDK\r\n";
constexpr char kAccept[] = "Accept: application/sdp\r\n";

// A text field of the caller's record, which need not hold a NUL.
template <std::size_t N> std::string_view record_text(const char (&field)[N]) { return {field, strnlen(field, N)}; }

// The cast matters: isspace is undefined for negative values, which a plain char above 0x7F can
// have.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads a decimal number as atoi does: blanks, a sign, digits; false when no digit.
bool read_int(std::string_view text, std::size_t &at, int &value)
{
    while (at < text.size() && is_blank(text[at]))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    std::size_t start = at;
    long parsed = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        // Further digits are consumed but not added, so the value stays within nine digits and
        // fits an int: 12345678901 reads as 123456789.
        if (parsed < 100000000)
            parsed = parsed * 10 + (text[at] - '0');
        ++at;
    }
    // Written even when there was no digit, then as 0.
    value = static_cast<int>(negative ? -parsed : parsed);
    return at > start;
}

// "%d-%d" at `at`: the count of numbers read (0, 1 or 2).
int read_port_pair(std::string_view text, std::size_t at, int &first, int &second)
{
    // "5000-5001" gives 2, "5000" or "5000-" gives 1. With 1, a missing second number after the
    // dash is set to 0, while without a dash `second` is not touched.
    if (!read_int(text, at, first))
        return 0;
    if (at >= text.size() || text[at] != '-')
        return 1;
    ++at;
    return read_int(text, at, second) ? 2 : 1;
}

// The status code of "RTSP/x.y NNN" or "HTTP/x.y NNN"; -1 without one.
long status_code(std::string_view reply)
{
    for (std::string_view protocol : {"RTSP/", "HTTP/"}) {
        if (reply.substr(0, protocol.size()) != protocol)
            continue;
        std::size_t at = protocol.size();
        // Skips the version up to the blank, so "RTSP/1.0 401 Unauthorized" gives 401.
        while (at < reply.size() && !is_blank(reply[at]))
            ++at;
        int code = 0;
        if (read_int(reply, at, code))
            return code;
    }
    return -1;
}

// The text between the first double quote after the first `key` and the next one.
bool quoted_after(std::string_view reply, std::string_view key, std::string_view &value)
{
    std::size_t at = reply.find(key);
    if (at == std::string_view::npos)
        return false;
    std::size_t open = reply.find('"', at + key.size());
    if (open == std::string_view::npos)
        return false;
    std::size_t close = reply.find('"', open + 1);
    if (close == std::string_view::npos)
        return false;
    // A view into the reply, not a copy: it has to be copied before the reply buffer is used
    // again.
    value = reply.substr(open + 1, close - open - 1);
    return true;
}

} // namespace

long RtspReplyStatus(std::string_view reply) { return status_code(reply); }

// Cuts the value to the field's size less one, so the result always ends in a NUL; a longer value
// is shortened without notice.
void CopyTextField(char (&field)[kRtspTextField], std::string_view value)
{
    std::size_t length = std::min(value.size(), kRtspTextField - 1);
    std::memcpy(field, value.data(), length);
    field[length] = '\0';
}

CHandSharkingCenter::CHandSharkingCenter() { Reset(); }

// Puts the dialogue back before its first request: sequence numbers and channels start over, a new
// tunnel cookie is made, and the description and digest flags are cleared so that DESCRIBE runs
// again.
void CHandSharkingCenter::Reset()
{
    cookieCounter = 0;
    cseq = 1;
    nextChannel = 0;
    vexa::WallClock now = vexa::wall_clock_now();
    ++cookieCounter;
    const std::uint32_t words[3] = {now.seconds, now.microseconds, static_cast<std::uint32_t>(cookieCounter)};
    std::uint8_t bytes[12];
    // Written out byte by byte, so the digest input does not depend on the machine's byte order:
    // 0x11223344 becomes 44 33 22 11.
    for (int i = 0; i < 12; ++i)
        bytes[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4))); // little-endian words
    char digest[33];
    md5.HexDigest(digest, bytes, sizeof bytes);
    // The cookie is the first 23 of the digest's 32 hex digits.
    std::memcpy(sessionCookie, digest, 23);
    sessionCookie[23] = '\0';
    described = 0;
    digestSent = 0;
    // Also the mark for "no session yet": TEARDOWN is skipped while the field still holds this
    // text.
    CopyTextField(session, kRtspInitialSession);
}

// Even, from 4096 to 34094, since RTP takes the even port and RTCP the odd one above it. Tick
// 12345 gives 16441, rounded down to 16440. The caller uses this port and the three after it.
int CHandSharkingCenter::MulticastBasePort(std::uint32_t tick_ms) { return static_cast<int>((tick_ms % 30000 + 4096) & ~1u); }

std::string CHandSharkingCenter::Url() const
{
    return "rtsp://" + std::string(record_text(network->host)) + "/" + std::string(record_text(network->streamPath));
}

std::string CHandSharkingCenter::SetupTransport(bool first, int rtpPort, int rtcpPort)
{
    if (network->transport != 1) {
        // Building the text uses up a channel pair: the first SETUP asks for 0-1, the second for
        // 2-3. Building a SETUP again without a Reset() would move on to the next pair.
        int channel = nextChannel;
        nextChannel += 2;
        return "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
               std::to_string(channel + 1) + "\r\n";
    }
    if (multicast != 1)
        return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtcpPort) +
               "\r\n";
    if (first) {
        // Drawn once for both tracks, so the first SETUP has to be built before the second, which
        // only picks its pair from these four.
        int port = MulticastBasePort(vexa::tick_count_ms());
        for (int i = 0; i < 4; ++i)
            multicastPorts[i] = port + i;
    }
    // The first SETUP takes the first pair, or the second when audio goes first.
    int pair = (first ? 0 : 1) ^ (audioFirst == 1 ? 1 : 0);
    return "Transport: RTP/AVP;multicast;client_port=" + std::to_string(multicastPorts[2 * pair]) + "-" +
           std::to_string(multicastPorts[2 * pair + 1]) + "\r\n";
}

void CHandSharkingCenter::BuildDigestResponse(char out[33]) const { BuildDigestResponse(out, "DESCRIBE", Url()); }

// Uses the realm and nonce stored by ParseChallenge(). The uri in the header is the one that was
// hashed, as the server computes the response from it; callers pass the same target they put in
// the request line.
std::string CHandSharkingCenter::Authorization(const std::string &method, const std::string &uri) const
{
    char response[33];
    BuildDigestResponse(response, method, uri);
    return "Authorization: Digest username=\"" + std::string(record_text(network->user)) + "\", realm=\"" + realm +
           "\", nonce=\"" + nonce + "\",uri=\"" + uri + "\", response=\"" + response + "\"\r\n";
}

void CHandSharkingCenter::BuildDigestResponse(char out[33], const std::string &method, const std::string &uri) const
{
    // RFC 2617 without qop. A password that already is HA1 is used as it stands.
    std::string url = uri;
    char ha1[33], ha2[33];
    std::string_view password = record_text(network->password);
    if (network->passwordIsHA1 == 1) {
        // An MD5 digest in hex has 32 digits; the limit keeps a longer text within ha1.
        std::size_t length = std::min<std::size_t>(password.size(), 32);
        std::memcpy(ha1, password.data(), length);
        ha1[length] = '\0';
    } else {
        std::string a1 = std::string(record_text(network->user)) + ":" + realm + ":" + std::string(password);
        md5.HexDigest(ha1, a1.data(), a1.size());
    }
    // The method and uri are part of the hash, so a response made for DESCRIBE does not fit SETUP
    // or PLAY, and each request computes its own.
    std::string a2 = method + ":" + url;
    md5.HexDigest(ha2, a2.data(), a2.size());
    std::string answer = std::string(ha1) + ":" + nonce + ":" + ha2;
    md5.HexDigest(out, answer.data(), answer.size());
}

// Writes one RTSP request from the state gathered so far. An empty text has two meanings: with
// `skipped` set the step is not needed and counts as done, without it the type is unknown.
std::string CHandSharkingCenter::RtspRequest(int type, int rtpPort, int rtcpPort, bool &skipped)
{
    std::string url = Url();
    auto head = [&](const char *method, const std::string &target) {
        return std::string(method) + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    };
    std::string text;
    switch (type) {
    case kRtspOptions:
        text = head("OPTIONS", url) + kUserAgent + "\r\n";
        break;
    case kRtspDescribe:
        text = head("DESCRIBE", url) + kUserAgent + kAccept + "\r\n";
        break;
    case kRtspDescribeDigest: {
        // The plain DESCRIBE already brought an accepted description, so the one with credentials
        // is not needed.
        if (described != 0) {
            skipped = true;
            return {};
        }
        text = head("DESCRIBE", url) + Authorization("DESCRIBE", url) + kUserAgent + kAccept + "\r\n";
        // From here on SETUP, PLAY and TEARDOWN carry an Authorization header too.
        digestSent = 1;
        break;
    }
    case kRtspSetupFirst:
    case kRtspSetupSecond: {
        bool first = type == kRtspSetupFirst;
        // Video on the first SETUP and audio on the second; with audioFirst 1 both sides swap.
        // ParseSetupReply() applies the same rule to the replies, so the two have to change
        // together.
        const char *control = first == (audioFirst != 1) ? videoControl : audioControl;
        text = head("SETUP", url + "/" + control) + kUserAgent + SetupTransport(first, rtpPort, rtcpPort);
        if (digestSent)
            text += Authorization("SETUP", url + "/" + control);
        // The name comes from the reply to the first SETUP, so the first request cannot carry it.
        // Sending it here puts both tracks in one session.
        if (!first)
            text += "Session: " + std::string(session) + "\r\n";
        text += "\r\n";
        break;
    }
    case kRtspPlay:
        text = head("PLAY", url) + kUserAgent + "Session: " + session + "\r\n" + "Range: npt=0.000-\r\n" +
               (digestSent ? Authorization("PLAY", url) : std::string()) + "\r\n";
        break;
    case kRtspTeardown:
        // No session named by a SETUP reply: nothing to tear down.
        if (std::strcmp(session, kRtspInitialSession) == 0) {
            skipped = true;
            return {};
        }
        return head("TEARDOWN", url + "/") + kUserAgent + "Session: " + session + "\r\n" +
               (digestSent ? Authorization("TEARDOWN", url + "/") : std::string()) + "\r\n";
    default:
        return {};
    }
    ++cseq;
    return text;
}

std::string CHandSharkingCenter::BuildRequest(int type, int rtpPort, int rtcpPort, bool &skipped)
{
    skipped = false;
    if (network == nullptr)
        return {};
    std::string path(record_text(network->streamPath));
    // GET and POST of the tunnel travel on separate connections; the shared cookie is what lets
    // the server pair them.
    std::string headers = "CSeq: " + std::to_string(cseq) + "\r\nUser-Agent: VexaSDK\r\nx-sessioncookie: " +
                          sessionCookie + "\r\n";
    if (type == kRtspTunnelGet)
        return "GET /" + path + " HTTP/1.0\r\n" + headers +
               "Accept: application/VexaSDK.Dll\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
    if (type == kRtspTunnelPost) {
        std::string text = "POST /" + path + " HTTP/1.0\r\n" + headers +
                           "Content-Type: application/VexaSDK.Dll\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                           "Content-Length: 32767\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
        // GET leaves the number as it is, so a POST built right after it has the same CSeq, and
        // the first RTSP request in the tunnel has the next one.
        ++cseq;
        return text;
    }
    std::string text = RtspRequest(type, rtpPort, rtcpPort, skipped);
    // RTSP requests in the HTTP tunnel travel as base64 in the body of the POST. The GET and POST
    // heads returned above and stay plain.
    if (network->transport == 2 && !text.empty())
        return Base64Encode(text);
    return text;
}

int CHandSharkingCenter::SendRequest(vexa::net::NativeSocket socket, int type, int rtpPort, int rtcpPort)
{
    bool skipped = false;
    std::string text = BuildRequest(type, rtpPort, rtcpPort, skipped);
    // A step that is not needed counts as sent, so this has to be tested before the empty text,
    // which means failure.
    if (skipped)
        return 1;
    if (text.empty())
        return 0;
    sdk_log(1, "%s", text.c_str());
    // A send may take only part of the text, so the loop goes on from the first unsent byte. On 0
    // or an error it gives up, and part of the request may already be out.
    for (std::size_t sent = 0; sent < text.size();) {
        long now = vexa::net::SendSome(socket, text.data() + sent, text.size() - sent);
        if (now <= 0)
            return 0;
        sent += static_cast<std::size_t>(now);
    }
    return 1;
}

int CHandSharkingCenter::ParseChallenge(std::string_view reply)
{
    std::string_view found_realm, found_nonce;
    // Both values are looked up before either is stored, so an incomplete challenge leaves the
    // earlier pair as it was.
    if (!quoted_after(reply, "realm=", found_realm) || !quoted_after(reply, "nonce=", found_nonce))
        return 0;
    CopyTextField(realm, found_realm);
    CopyTextField(nonce, found_nonce);
    return 1;
}

int CHandSharkingCenter::ParseSetupReply(std::string_view reply, int which, CReceiverState &receiver)
{
    if (which == 1) {
        std::size_t at = reply.find("Session:");
        if (at != std::string_view::npos) {
            at += std::strlen("Session:");
            while (at < reply.size() && is_blank(reply[at]))
                ++at;
            std::size_t end = at;
            // Stops at the semicolon to leave out parameters: "Session: 1234;timeout=60" gives
            // 1234. An empty name leaves the field alone.
            while (end < reply.size() && !is_blank(reply[end]) && reply[end] != ';')
                ++end;
            if (end > at)
                CopyTextField(session, reply.substr(at, end - at));
        }
    }
    // The track this SETUP set up: video first, unless audio goes first.
    bool video = (which == 1) == (audioFirst != 1);
    int transport = network != nullptr ? network->transport : 0;
    StreamDescription &description = receiver.description;
    if (transport != 1) {
        std::size_t at = reply.find("interleaved=");
        if (at == std::string_view::npos)
            return 0;
        at += std::strlen("interleaved=");
        int channel = 0;
        // Takes the RTP channel, the first of the pair: "interleaved=2-3" gives 2. The server's
        // answer counts, even if it differs from the channels asked for.
        read_int(reply, at, channel);
        (video ? description.videoChannel : description.audioChannel) = channel;
        return 1;
    }
    if (multicast != 1) {
        std::size_t at = reply.find("server_port=");
        // serverPorts holds the video pair at 0 and 1 and the audio pair at 2 and 3. One number in
        // the reply is enough to succeed.
        int *ports = receiver.serverPorts + (video ? 0 : 2);
        return at != std::string_view::npos &&
               read_port_pair(reply, at + std::strlen("server_port="), ports[0], ports[1]) > 0;
    }
    std::size_t at = reply.find("port=");
    int *ports = multicastPorts + (which == 1 ? 0 : 2);
    // The ports in the reply replace those drawn for the request.
    if (at == std::string_view::npos || read_port_pair(reply, at + std::strlen("port="), ports[0], ports[1]) == 0)
        return 0;
    // The group is joined at the last SETUP: the second, or the first when there is no audio.
    if (which != 2 && receiver.description.audioCodec != SDK_CODEC_NO_AUDIO)
        return 1;
    std::size_t destination = reply.find("destination=");
    if (destination == std::string_view::npos)
        return 0;
    destination += std::strlen("destination=");
    std::size_t end = reply.find(';', destination);
    if (end == std::string_view::npos)
        return 0;
    char group[kRtspTextField];
    CopyTextField(group, reply.substr(destination, end - destination));
    // Copied only now, when the replies to all SETUPs are in, and before OpenMulticast(), whose
    // result becomes that of the SETUP.
    for (int i = 0; i < 4; ++i)
        receiver.serverPorts[i] = multicastPorts[i];
    return receiver.OpenMulticast(group);
}

int CHandSharkingCenter::TakeDescription(std::string_view text, CReceiverState &receiver)
{
    // The first accepted description stays; a later one changes neither the codecs nor the
    // controls.
    if (described == 1)
        return 1;
    DescribedTracks tracks;
    int accepted = ParseDescription(text, receiver.description, tracks);
    // The controls found are kept even when the description is refused.
    if (!tracks.videoControl.empty())
        CopyTextField(videoControl, tracks.videoControl);
    if (!tracks.audioControl.empty())
        CopyTextField(audioControl, tracks.audioControl);
    if (accepted != 1)
        return 0;
    bool udp = network != nullptr && network->transport == 1;
    // Over TCP the tracks are set up in the order of their control names: with video "trackID=2"
    // and audio "trackID=1", audio goes first. The comparison is by text, so "track10" comes
    // before "track2".
    if (receiver.description.audioCodec != SDK_CODEC_NO_AUDIO && !udp && std::strcmp(videoControl, audioControl) > 0)
        audioFirst = 1;
    described = 1;
    return 1;
}

// Returns 1 to go on, 0 on failure and -1 when the description offers no video. A usable 401 to
// the plain DESCRIBE also gives 1, though `described` is still 0; that is what lets the DESCRIBE
// with credentials go out next.
int CHandSharkingCenter::ParseReply(char *reply, int *length, int type, CReceiverState &receiver)
{
    std::size_t filled = *length > 0 ? static_cast<std::size_t>(*length) : 0;
    // The text ends at the first NUL or at the filled length, as the buffer need not be
    // terminated.
    std::string_view text(reply, strnlen(reply, filled));
    sdk_log(1, "%.*s", static_cast<int>(text.size()), text.data());
    long status = status_code(text);
    if (status < 0) {
        *length = 0;
        return 0;
    }
    if (status != 200) {
        *length = 0;
        // A challenge is answered only for DESCRIBE: a 401 to anything else fails the
        // connection instead of going on without media.
        if (status == 401 && type == kRtspDescribe)
            return ParseChallenge(text);
        return 0;
    }
    bool describe = type == kRtspDescribe || type == kRtspDescribeDigest;
    if (describe && text.find("m=video") == std::string_view::npos)
        return -1;
    switch (type) {
    case kRtspDescribe:
    case kRtspDescribeDigest:
        *length = 0;
        return TakeDescription(text, receiver);
    case kRtspSetupFirst:
        *length = 0;
        return ParseSetupReply(text, 1, receiver);
    case kRtspSetupSecond:
        *length = 0;
        return ParseSetupReply(text, 2, receiver);
    case kRtspPlay: {
        // Interleaved media sent right after the reply starts at its "$".
        std::size_t dollar = text.find('$');
        if (dollar != std::string_view::npos) {
            // Moves all filled bytes, not just those in `text`, since binary media may hold a NUL
            // that ended the text early. The ranges can overlap, hence memmove. The status line
            // stands before the "$", so the terminator below lands inside the bytes already
            // filled.
            std::memmove(reply, reply + dollar, filled - dollar);
            *length = static_cast<int>(filled - dollar);
            reply[*length] = '\0';
        }
        return 1;
    }
    // Other requests, such as OPTIONS, need nothing from the reply but its status 200.
    default:
        *length = 0;
        return 1;
    }
}

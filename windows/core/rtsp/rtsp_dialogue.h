// The RTSP dialogue of one connection to the camera: builds and sends every request
// (OPTIONS to TEARDOWN, the HTTP tunnel's GET and POST, the Digest answer) and reads the
// status line and headers of every reply. The transport receiver owns one and gives it the
// sockets; the session description is read by ParseDescription (sdp.h).
#pragma once

#include "md5.h"
#include "socket.h"
#include "stream_description.h"
#include "VexaSDK.h"

#include <cstdint>
#include <string>
#include <string_view>

enum RtspRequestType {
    kRtspTunnelGet = 0,
    kRtspTunnelPost = 1,
    kRtspDescribe = 2,
    kRtspDescribeDigest = 3,
    kRtspOptions = 4,
    kRtspSetupFirst = 5,
    kRtspSetupSecond = 6,
    kRtspPlay = 7,
    kRtspTeardown = 8,
};

// What the RTSP dialogue reads and fills of the transport receiver that owns it.
class CReceiverState {
public:
    virtual ~CReceiverState() = default;
    // Opens the multicast group `group` on the four server ports; 1 on success. Only the
    // UDP receiver has multicast.
    virtual int OpenMulticast(const char * /*group*/) { return 0; }

    StreamDescription description{};
    int serverPorts[4] = {}; // video RTP, video RTCP, audio RTP, audio RTCP
};

inline constexpr char kRtspInitialSession[] = "7755667"; // until a SETUP reply names one
inline constexpr std::size_t kRtspTextField = 256;        // realm, nonce, session, controls

class CHandSharkingCenter {
public:
    CHandSharkingCenter();
    virtual ~CHandSharkingCenter() = default;

    // New cookie, CSeq 1, channel 0, not described, the initial session. Called for every
    // new connection; realm, nonce, controls, multicast and the set-up order stay.
    void Reset();

    // The request text of `type` as it goes on the wire (Base64 over the tunnel); empty
    // when there is none (no network record, unknown type). Advances CSeq and channels as
    // sending does. `skipped` is set when the request counts as done without being sent.
    std::string BuildRequest(int type, int rtpPort, int rtcpPort, bool &skipped);
    // 1 sent (or skipped by rule), 0 no network record, unknown type or a failed send.
    int SendRequest(vexa::net::NativeSocket socket, int type, int rtpPort, int rtcpPort);

    // 1 accepted, 0 refused, -1 a DESCRIBE reply not complete yet (read more, call again).
    // `reply` holds `*length` bytes and a NUL after them; `*length` becomes 0, or after
    // PLAY the count of interleaved bytes moved to the start of `reply`.
    int ParseReply(char *reply, int *length, int type, CReceiverState &receiver);
    // A DESCRIBE reply's session description: fills `receiver.description`, the controls
    // and the set-up order. 1 accepted (or already described), 0 refused.
    int TakeDescription(std::string_view text, CReceiverState &receiver);
    // `which`: 1 first SETUP, 2 second. 1 accepted, 0 refused.
    int ParseSetupReply(std::string_view reply, int which, CReceiverState &receiver);
    // 1 when both realm="..." and nonce="..." were found and stored.
    int ParseChallenge(std::string_view reply);
    // The Digest answer to the last challenge for a DESCRIBE (32 hex digits and a NUL),
    // or for `method` on `uri`.
    void BuildDigestResponse(char out[33]) const;
    void BuildDigestResponse(char out[33], const std::string &method, const std::string &uri) const;

    // The multicast base port for a tick count: an even port 4096..34094.
    static int MulticastBasePort(std::uint32_t tick_ms);

    const SDK_NetworkInfo *network = nullptr;
    char sessionCookie[24] = {};
    std::int32_t cookieCounter = 0;
    CMD5Func md5;
    std::int32_t cseq = 1;
    std::int32_t nextChannel = 0;
    char realm[kRtspTextField] = {};
    char nonce[kRtspTextField] = {};
    char session[kRtspTextField] = {};
    std::int32_t described = 0;
    std::int32_t multicast = 0;
    char videoControl[kRtspTextField] = {};
    char audioControl[kRtspTextField] = {};
    std::int32_t multicastPorts[4] = {};
    std::int32_t audioFirst = 0;
    // Set once a Digest DESCRIBE went out: the later requests of the connection carry
    // their own answer, as servers that check every request want.
    std::int32_t digestSent = 0;

private:
    std::string Url() const;
    std::string RtspRequest(int type, int rtpPort, int rtcpPort, bool &skipped);
    std::string SetupTransport(bool first, int rtpPort, int rtcpPort);
    std::string Authorization(const std::string &method, const std::string &uri) const;
};

// The status code of an "RTSP/x.y NNN" or "HTTP/x.y NNN" reply; -1 without a status line.
long RtspReplyStatus(std::string_view reply);

// Copies `value` into a text field, cut to the field's size less its NUL.
void CopyTextField(char (&field)[kRtspTextField], std::string_view value);

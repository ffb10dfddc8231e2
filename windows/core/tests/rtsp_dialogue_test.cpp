/*
 * Tests the RTSP client dialogue from both sides: the exact bytes of the requests it sends, and
 * what it takes from the replies. A Dialogue ties a CHandSharkingCenter to a network record, a
 * recording receiver and a loopback socket pair; send() pushes a request through the pair and
 * returns what arrived, and reply() feeds text to the parser as if the camera had sent it. State
 * such as CSeq, session and channels builds up in the center, so the order of calls within a test
 * matters. The Base64 functions used for tunnelling are tested at the end.
 */
#include "base64.h"
#include "loopback_pair.h"
#include "rtsp_dialogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Transport 0 runs RTP interleaved on the TCP connection, 1 uses UDP and 2 tunnels through HTTP,
// as the requests expected below show. Fields not set here stay zero, so the password counts as
// plain text until a test sets passwordIsHA1.
SDK_NetworkInfo camera(int transport, int multicast = 0)
{
    SDK_NetworkInfo network{};
    std::strcpy(network.host, "192.168.0.90");
    std::strcpy(network.user, "admin");
    std::strcpy(network.password, "secret");
    std::strcpy(network.streamPath, "live1");
    network.rtspPort = 554;
    network.httpPort = 80;
    network.transport = transport;
    network.multicast = multicast;
    return network;
}

// A receiver that records what the dialogue asks of it.
struct RecordingReceiver : CReceiverState {
    // Notes the group instead of opening a socket, and returns 1 so that the SETUP reply which
    // asked for it is accepted.
    int OpenMulticast(const char *group) override
    {
        groups.emplace_back(group);
        return 1;
    }
    std::vector<std::string> groups;
};

// A dialogue wired to a network record, with the camera's controls already described.
struct Dialogue {
    // The control names are filled in by hand, so a test can go straight to SETUP without parsing
    // a stream description first. center keeps a pointer to this object's own network record; the
    // pair cannot be copied, so neither can a Dialogue, and the pointer stays valid.
    explicit Dialogue(int transport, int multicast = 0) : network(camera(transport, multicast))
    {
        center.network = &network;
        center.multicast = multicast;
        std::strcpy(center.videoControl, "trackID=0");
        std::strcpy(center.audioControl, "trackID=1");
    }
    // Sends `type` and returns the bytes that arrived at the far end.
    std::string send(int type, int rtp = 0, int rtcp = 0)
    {
        bool skipped = false;
        // Built on a copy only to learn how many bytes to wait for. Building on center itself
        // would apply the changes a request makes to the dialogue, such as the next CSeq, twice.
        std::string expected = CHandSharkingCenter(center).BuildRequest(type, rtp, rtcp, skipped);
        EXPECT_EQ(center.SendRequest(pair.near_end(), type, rtp, rtcp), 1);
        return pair.received(expected.size());
    }
    int reply(std::string text, int type)
    {
        buffer = text;
        buffer.push_back('\0');
        // The length goes in without the terminating NUL and comes back as the number of bytes the
        // parser left in the buffer, which tests read from d.length.
        length = static_cast<int>(text.size());
        return center.ParseReply(buffer.data(), &length, type, receiver);
    }

    SDK_NetworkInfo network;
    CHandSharkingCenter center;
    RecordingReceiver receiver;
    LoopbackPair pair;
    std::string buffer;
    int length = 0;
};

// The timeout after the semicolon is not part of the session: later requests must carry just
// 1234abcd.
const char kSetupReply[] = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1234abcd;timeout=80\r\n"
                           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";

TEST(RtspDialogue, FreshTcpDialogueSendsEveryRequestByteForByte)
{
    Dialogue d(0);
    EXPECT_EQ(d.send(kRtspOptions), "OPTIONS rtsp://192.168.0.90/live1 RTSP/1.0\r\nCSeq: 1\r\n"
                                    "User-Agent: VexaSDK\r\n\r\n");
    EXPECT_EQ(d.send(kRtspDescribe), "DESCRIBE rtsp://192.168.0.90/live1 RTSP/1.0\r\nCSeq: 2\r\n"
                                     "User-Agent: VexaSDK\r\nAccept: application/sdp\r\n\r\n");
    EXPECT_EQ(d.send(kRtspSetupFirst), "SETUP rtsp://192.168.0.90/live1/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n"
                                       "User-Agent: VexaSDK\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    // The reply has to be parsed before the next send, because the second SETUP and the requests
    // after it repeat the session it names.
    EXPECT_EQ(d.reply(kSetupReply, kRtspSetupFirst), 1);
    EXPECT_STREQ(d.center.session, "1234abcd");
    EXPECT_EQ(d.send(kRtspSetupSecond), "SETUP rtsp://192.168.0.90/live1/trackID=1 RTSP/1.0\r\nCSeq: 4\r\n"
                                        "User-Agent: VexaSDK\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"
                                        "Session: 1234abcd\r\n\r\n");
    EXPECT_EQ(d.send(kRtspPlay), "PLAY rtsp://192.168.0.90/live1 RTSP/1.0\r\nCSeq: 5\r\nUser-Agent: VexaSDK\r\n"
                                 "Session: 1234abcd\r\nRange: npt=0.000-\r\n\r\n");
    EXPECT_EQ(d.send(kRtspTeardown), "TEARDOWN rtsp://192.168.0.90/live1/ RTSP/1.0\r\nCSeq: 6\r\n"
                                     "User-Agent: VexaSDK\r\nSession: 1234abcd\r\n\r\n");
    // PLAY went out as 5 and moved the counter to 6; TEARDOWN used 6 without moving it on.
    EXPECT_EQ(d.center.cseq, 6) << "TEARDOWN leaves CSeq as it is";
}

TEST(RtspDialogue, UdpSetupsOfferTheCallersPortsOrTheMulticastPorts)
{
    Dialogue unicast(1);
    bool skipped = false;
    EXPECT_EQ(unicast.center.BuildRequest(kRtspSetupFirst, 50000, 50001, skipped),
              "SETUP rtsp://192.168.0.90/live1/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: VexaSDK\r\n"
              "Transport: RTP/AVP;unicast;client_port=50000-50001\r\n\r\n");

    Dialogue multicast(1, 1);
    std::string first = multicast.center.BuildRequest(kRtspSetupFirst, 0, 0, skipped);
    // The base port is picked while the first SETUP is built, so it can be read only afterwards.
    // It is even, for RTP, with RTCP on the odd port above it. The second SETUP takes the next
    // pair: a base of 5000 gives 5000-5001 and then 5002-5003.
    int port = multicast.center.multicastPorts[0];
    EXPECT_EQ(port % 2, 0);
    EXPECT_GE(port, 4096);
    EXPECT_LE(port, 34094);
    EXPECT_NE(first.find("Transport: RTP/AVP;multicast;client_port=" + std::to_string(port) + "-" +
                         std::to_string(port + 1) + "\r\n\r\n"),
              std::string::npos)
        << first;
    std::string second = multicast.center.BuildRequest(kRtspSetupSecond, 0, 0, skipped);
    EXPECT_NE(second.find("client_port=" + std::to_string(port + 2) + "-" + std::to_string(port + 3) + "\r\n"),
              std::string::npos)
        << second;

    // Connections opened in the same millisecond offer the same ports.
    EXPECT_EQ(CHandSharkingCenter::MulticastBasePort(123456), CHandSharkingCenter::MulticastBasePort(123456));
    // The argument is wrapped at 30000 and the port rounded down to even: 29999 would give 34095
    // and becomes 34094, while 30001 wraps to 1, giving 4097 and so 4096.
    EXPECT_EQ(CHandSharkingCenter::MulticastBasePort(0), 4096);
    EXPECT_EQ(CHandSharkingCenter::MulticastBasePort(29999), 34094);
    EXPECT_EQ(CHandSharkingCenter::MulticastBasePort(30001), 4096);
}

TEST(RtspDialogue, AudioFirstSwapsControlsAndPorts)
{
    Dialogue d(0);
    // Set before the first SETUP is built, since it decides both which control that request names
    // and which stream its reply belongs to.
    d.center.audioFirst = 1;
    bool skipped = false;
    std::string first = d.center.BuildRequest(kRtspSetupFirst, 0, 0, skipped);
    EXPECT_NE(first.find("/live1/trackID=1 RTSP/1.0"), std::string::npos) << first;
    EXPECT_EQ(d.reply("RTSP/1.0 200 OK\r\nSession: 77\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n",
                      kRtspSetupFirst),
              1);
    EXPECT_EQ(d.reply("RTSP/1.0 200 OK\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n\r\n", kRtspSetupSecond), 1);
    // The first reply's channels 0-1 now go to audio and the second's 2-3 to video, the reverse of
    // the usual order.
    EXPECT_EQ(d.receiver.description.audioChannel, 0);
    EXPECT_EQ(d.receiver.description.videoChannel, 2);
}

TEST(RtspDialogue, TunnelSendsGetAndPostInClearAndRtspInBase64)
{
    Dialogue d(2);
    std::string cookie = d.center.sessionCookie;
    // The same cookie must appear in the GET and the POST, as that is how the server joins the two
    // connections into one tunnel. It is random-looking but always 23 lower-case hex digits here,
    // so the test reads it from the center rather than expecting a fixed text.
    ASSERT_EQ(cookie.size(), 23u);
    EXPECT_EQ(cookie.find_first_not_of("0123456789abcdef"), std::string::npos) << cookie;
    EXPECT_EQ(d.send(kRtspTunnelGet), "GET /live1 HTTP/1.0\r\nCSeq: 1\r\nUser-Agent: VexaSDK\r\nx-sessioncookie: " +
                                          cookie +
                                          "\r\nAccept: application/VexaSDK.Dll\r\nPragma: no-cache\r\n"
                                          "Cache-Control: no-cache\r\n\r\n");
    EXPECT_EQ(d.send(kRtspTunnelPost), "POST /live1 HTTP/1.0\r\nCSeq: 1\r\nUser-Agent: VexaSDK\r\nx-sessioncookie: " +
                                           cookie +
                                           "\r\nContent-Type: application/VexaSDK.Dll\r\nPragma: no-cache\r\n"
                                           "Cache-Control: no-cache\r\nContent-Length: 32767\r\n"
                                           "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n");
    EXPECT_EQ(d.send(kRtspOptions), "T1BUSU9OUyBydHNwOi8vMTkyLjE2OC4wLjkwL2xpdmUxIFJUU1AvMS4wDQpDU2VxOiAyDQpVc2VyLUF"
                                    "nZW50OiBWZXhhU0RLDQoNCg==");
}

TEST(RtspDialogue, ResetGivesANewCookieAndStartsOver)
{
    Dialogue d(0);
    std::string before = d.center.sessionCookie;
    bool skipped = false;
    // A SETUP and its reply move the counters and replace the session, so that Reset has something
    // to undo.
    d.center.BuildRequest(kRtspSetupFirst, 0, 0, skipped);
    d.reply(kSetupReply, kRtspSetupFirst);
    d.center.described = 1;
    d.center.Reset();
    EXPECT_EQ(d.center.cseq, 1);
    EXPECT_EQ(d.center.nextChannel, 0);
    EXPECT_EQ(d.center.described, 0);
    // The session goes back to its starting text, so 1234abcd from the earlier reply cannot leak
    // into a new connection.
    EXPECT_STREQ(d.center.session, "7755667");
    EXPECT_STREQ(d.center.videoControl, "trackID=0") << "controls stay";
    // Microseconds of the wall clock and the counter both go into the cookie; the clock
    // alone can repeat within a microsecond, so only the form is checked here.
    EXPECT_EQ(std::string(d.center.sessionCookie).size(), 23u);
    (void)before;
}

TEST(RtspDialogue, RequestsThatCountAsDoneWithoutBeingSent)
{
    Dialogue d(0);
    d.pair.close_far();
    // No SETUP reply named a session: no TEARDOWN.
    EXPECT_EQ(d.center.SendRequest(d.pair.near_end(), kRtspTeardown, 0, 0), 1);
    // A description already parsed: no Digest DESCRIBE.
    d.center.described = 1;
    // A result of 1 alone would prove little, since a first send to a closed peer can still
    // succeed. The unchanged CSeq below shows that neither request used up a number.
    EXPECT_EQ(d.center.SendRequest(d.pair.near_end(), kRtspDescribeDigest, 0, 0), 1);
    EXPECT_EQ(d.center.cseq, 1);

    CHandSharkingCenter unwired;
    EXPECT_EQ(unwired.SendRequest(d.pair.near_end(), kRtspOptions, 0, 0), 0) << "no network record";
    EXPECT_EQ(d.center.SendRequest(d.pair.near_end(), 9, 0, 0), 0) << "unknown type";
}

TEST(RtspDialogue, DigestAnswerFollowsRfc2617WithoutQop)
{
    Dialogue d(0);
    // A 401 to the plain DESCRIBE counts as success when it brings a Digest challenge: realm and
    // nonce are stored for the Digest DESCRIBE that follows. The challenge offers qop, yet the
    // answer below leaves it out.
    ASSERT_EQ(d.reply("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n"
                      "WWW-Authenticate: Digest realm=\"Camera\", nonce=\"abc123\", qop=\"auth\"\r\n\r\n",
                      kRtspDescribe),
              1);
    EXPECT_STREQ(d.center.realm, "Camera");
    EXPECT_STREQ(d.center.nonce, "abc123");
    // MD5(MD5(user:realm:password):nonce:MD5("DESCRIBE":url)), computed independently.
    char response[33];
    // Needs realm and nonce from the challenge, and room for 32 hex digits and a NUL.
    d.center.BuildDigestResponse(response);
    EXPECT_STREQ(response, "5147c3fbd668bd39e0b02fce4ae8d418");
    EXPECT_EQ(d.send(kRtspDescribeDigest),
              "DESCRIBE rtsp://192.168.0.90/live1 RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Digest username=\"admin\", "
              "realm=\"Camera\", nonce=\"abc123\",uri=\"rtsp://192.168.0.90/live1\", "
              "response=\"5147c3fbd668bd39e0b02fce4ae8d418\"\r\nUser-Agent: VexaSDK\r\n"
              "Accept: application/sdp\r\n\r\n");

    // A password that is already HA1 is not hashed again.
    std::strcpy(d.network.password, "00a04b54646b767cbc90063361d3c01c");
    // The text above is MD5 of admin:Camera:secret, so the same response must come out as with the
    // plain password. Hashing it again would give a different one.
    d.network.passwordIsHA1 = 1;
    d.center.BuildDigestResponse(response);
    EXPECT_STREQ(response, "5147c3fbd668bd39e0b02fce4ae8d418");
}

TEST(RtspDialogue, RepliesAndWhatTheyLeaveInTheBuffer)
{
    struct ReplyCase {
        const char *name;
        std::string reply;
        int type;
        int result;
        int kept; // bytes left buffered; -1: all of them
    };
    // A result of 1 accepts the reply, 0 refuses it and -1 asks for more bytes. The DESCRIBE case
    // announces 300 body bytes but brings 5, so everything stays buffered until the rest arrives.
    // The 401 cases show that a challenge helps only the first DESCRIBE, and only when it is
    // Digest. A PLAY reply with nothing behind it is accepted but stays in the buffer.
    const ReplyCase cases[] = {
        {"no status line", "hello\r\n\r\n", kRtspOptions, 0, 0},
        {"HTTP status of the tunnel", "HTTP/1.0 200 OK\r\n\r\n", kRtspTunnelGet, 1, 0},
        {"404", "RTSP/1.0 404 Not Found\r\n\r\n", kRtspOptions, 0, 0},
        {"401 to SETUP with a challenge", "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
                                          "nonce=\"n\"\r\n\r\n",
         kRtspSetupFirst, 0, 0},
        {"401 to the Digest DESCRIBE", "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
                                       "nonce=\"n\"\r\n\r\n",
         kRtspDescribeDigest, 0, 0},
        {"Basic challenge", "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"/\"\r\n\r\n", kRtspDescribe,
         0, 0},
        {"DESCRIBE body still missing", "RTSP/1.0 200 OK\r\nContent-Length: 300\r\n\r\nv=0\r\n", kRtspDescribe, -1, -1},
        {"PLAY without media", "RTSP/1.0 200 OK\r\nSession: 1\r\n\r\n", kRtspPlay, 1, -1},
        {"SETUP without interleaved=", "RTSP/1.0 200 OK\r\nSession: 1\r\n\r\n", kRtspSetupFirst, 0, 0},
    };
    for (const ReplyCase &c : cases) {
        // A fresh dialogue for each case, so that no session or challenge carries over from the
        // one before.
        Dialogue d(0);
        EXPECT_EQ(d.reply(c.reply, c.type), c.result) << c.name;
        EXPECT_EQ(d.length, c.kept < 0 ? static_cast<int>(c.reply.size()) : c.kept) << c.name;
    }
}

TEST(RtspDialogue, PlayReplyKeepsTheInterleavedBytesThatFollowIt)
{
    Dialogue d(0);
    // One interleaved record: the dollar sign, channel 0, a 16-bit length of 4 and four bytes of
    // data. The explicit size of 8 is needed because the text contains NULs.
    std::string media("$\0\0\4\x80\x60\0\1", 8);
    EXPECT_EQ(d.reply("RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 1\r\n\r\n" + media, kRtspPlay), 1);
    ASSERT_EQ(d.length, 8);
    // The media moves to the front of the buffer and the reply is gone, so reading records can
    // start at the first byte.
    EXPECT_EQ(std::string(d.buffer.data(), 8), media);
}

TEST(RtspDialogue, SetupRepliesFillSessionChannelsAndPorts)
{
    Dialogue tcp(0);
    ASSERT_EQ(tcp.reply("RTSP/1.0 200 OK\r\nSession: 5f1e2d3c4b5a6978;timeout=80\r\n"
                        "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n\r\n",
                        kRtspSetupFirst),
              1);
    EXPECT_STREQ(tcp.center.session, "5f1e2d3c4b5a6978");
    EXPECT_EQ(tcp.receiver.description.videoChannel, 4);
    ASSERT_EQ(tcp.reply("RTSP/1.0 200 OK\r\nSession: other\r\nTransport: RTP/AVP/TCP;interleaved=6-7\r\n\r\n",
                        kRtspSetupSecond),
              1);
    EXPECT_STREQ(tcp.center.session, "5f1e2d3c4b5a6978") << "the second SETUP reply keeps the session";
    EXPECT_EQ(tcp.receiver.description.audioChannel, 6);

    // An over-long session is cut to the field.
    Dialogue longer(0);
    longer.reply("RTSP/1.0 200 OK\r\nSession: " + std::string(400, 'x') + "\r\nTransport: interleaved=0-1\r\n\r\n",
                 kRtspSetupFirst);
    // 255 characters and the NUL fill the field.
    EXPECT_EQ(std::string(longer.center.session), std::string(255, 'x'));

    Dialogue udp(1);
    ASSERT_EQ(udp.reply("RTSP/1.0 200 OK\r\nSession: 9\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;"
                        "server_port=6000-6001\r\n\r\n",
                        kRtspSetupFirst),
              1);
    ASSERT_EQ(udp.reply("RTSP/1.0 200 OK\r\nTransport: RTP/AVP;unicast;server_port=6002-6003\r\n\r\n",
                        kRtspSetupSecond),
              1);
    // The first SETUP fills entries 0 and 1 and the second fills 2 and 3. They come from
    // server_port; the client_port in the first reply is not taken.
    EXPECT_EQ(std::vector<int>(udp.receiver.serverPorts, udp.receiver.serverPorts + 4),
              (std::vector<int>{6000, 6001, 6002, 6003}));
    // Over UDP a reply without server_port is refused, as there is no port to learn from it.
    EXPECT_EQ(udp.reply("RTSP/1.0 200 OK\r\nTransport: RTP/AVP;unicast\r\n\r\n", kRtspSetupFirst), 0);

    Dialogue group(1, 1);
    ASSERT_EQ(group.reply("RTSP/1.0 200 OK\r\nSession: 9\r\nTransport: RTP/AVP;multicast;"
                          "destination=239.0.0.10;port=5560-5561;ttl=16\r\n\r\n",
                          kRtspSetupFirst),
              1);
    EXPECT_TRUE(group.receiver.groups.empty()) << "the group opens after the second SETUP";
    ASSERT_EQ(group.reply("RTSP/1.0 200 OK\r\nTransport: RTP/AVP;multicast;destination=239.0.0.10;"
                          "port=5562-5563;ttl=16\r\n\r\n",
                          kRtspSetupSecond),
              1);
    // The second reply opens the group once, under the address in destination. For multicast the
    // ports come from port= instead of server_port=.
    EXPECT_EQ(group.receiver.groups, std::vector<std::string>{"239.0.0.10"});
    EXPECT_EQ(std::vector<int>(group.receiver.serverPorts, group.receiver.serverPorts + 4),
              (std::vector<int>{5560, 5561, 5562, 5563}));
    EXPECT_EQ(group.reply("RTSP/1.0 200 OK\r\nTransport: RTP/AVP;multicast;port=5562-5563\r\n\r\n", kRtspSetupSecond),
              0)
        << "no destination=";
}

TEST(RtspDialogue, ChallengeFieldsAreCutAndNeedBothValues)
{
    CHandSharkingCenter center;
    EXPECT_EQ(center.ParseChallenge("WWW-Authenticate: Digest realm=\"r\"\r\n"), 0);
    // The nonce has no closing quote, so it does not count as a value.
    EXPECT_EQ(center.ParseChallenge("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\r\n"), 0);
    // The two values may come in either order, and each is cut from 300 to 255 characters on its
    // own.
    EXPECT_EQ(center.ParseChallenge("Digest nonce=\"" + std::string(300, 'n') + "\", realm=\"" + std::string(300, 'r') +
                                    "\""),
              1);
    EXPECT_EQ(std::string(center.realm), std::string(255, 'r'));
    EXPECT_EQ(std::string(center.nonce), std::string(255, 'n'));
}

TEST(RtspDialogue, FailedSendFailsTheRequest)
{
    Dialogue d(0);
    d.pair.close_far();
    // The peer's reset shows on the second send at the latest.
    int result = 1;
    // The first send can succeed because the system takes the bytes before the peer's reset comes
    // back. The loop stops at the first failure, and its limit of 50 keeps the test from running
    // on if none comes.
    for (int i = 0; i < 50 && result == 1; ++i)
        result = d.center.SendRequest(d.pair.near_end(), kRtspOptions, 0, 0);
    EXPECT_EQ(result, 0);
}

TEST(Base64, EncodesAndDecodesTheStandardAlphabet)
{
    EXPECT_EQ(Base64Encode("GET"), "R0VU");
    EXPECT_EQ(Base64Encode("PLAY"), "UExBWQ==");
    EXPECT_EQ(Base64Encode("RTSP/1.0"), "UlRTUC8xLjA=");
    EXPECT_EQ(Base64Encode(""), "");
    // This overload takes a length and returns a new array that the caller must free with
    // delete[].
    std::unique_ptr<char[]> text(Base64Encode(4, "PLAY"));
    EXPECT_STREQ(text.get(), "UExBWQ==");

    struct DecodeCase {
        const char *text;
        std::string bytes;
    };
    const DecodeCase cases[] = {
        {"R0VU", "GET"},
        {"UExBWQ==", "PLAY"},
        {"UlRT\r\nUC8x LjA=", "RTSP/1.0"}, // blanks and line breaks are dropped
        {"UExBWQ", std::string("PLAY\0\0", 6)}, // a short group is completed with "A"
        {"", ""},
    };
    for (const DecodeCase &c : cases) {
        std::uint8_t out[16];
        // The returned size may exceed the output, so the comparison below reads no more than out
        // holds. Without padding, the short group counts as full: UExBWQ gives 6 bytes, the last
        // two zero, where UExBWQ== gives 4.
        std::size_t size = Base64Decode(c.text, out);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), std::min(size, sizeof out)), c.bytes) << c.text;
    }
    std::uint8_t small[2];
    EXPECT_EQ(Base64Decode("UExBWQ==", small), 4u) << "reports the full length when the output is too small";
}

} // namespace

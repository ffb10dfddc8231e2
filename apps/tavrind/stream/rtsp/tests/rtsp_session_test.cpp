// The RTSP session methods over a real socketpair: DESCRIBE's service selection and reply,
// SETUP's track choice, session id and Transport negotiation (UDP with real sockets,
// interleaved, multicast), PLAY, PAUSE and TEARDOWN with their states, and the profile's
// multicast viewer count.
#include "client_peer.h"
#include "protocol_rtsp.h"
#include "rtp_jpeg.h"
#include "rtsp_session.h"
#include "stream_profile.h"
#include "stream_state.h"
#include "stream_status_writer.h"
#include "protocol_rtsp.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <vector>

namespace {

int status_of(const std::string &reply) { return reply.size() > 9 ? std::atoi(reply.c_str() + 9) : -1; }

std::string header_value(const std::string &reply, const std::string &name)
{
    std::size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "<none>";
    at += name.size() + 4;
    return reply.substr(at, reply.find("\r\n", at) - at);
}

// A profile "live": H.264 1280x720 at 25 fps, streaming allowed.
void make_live_profile(StreamProfile &live)
{
    std::snprintf(live.accessName, sizeof live.accessName, "live");
    live.acceptStreaming = 1;
    live.video.codecId = CODEC_ID_H264;
    std::snprintf(live.video.codecName, sizeof live.video.codecName, "H264");
    live.video.width = 1280;
    live.video.height = 720;
    live.video.fps = 25;
}

class RtspSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        info_->profileCount = 2;
        info_->clientLimit = 10;
        info_->rtpPortStart = 31000 + (getpid() % 500) * 40;
        info_->rtpPortEnd = info_->rtpPortStart + 38;
        StreamProfile &live = info_->profiles[0];
        make_live_profile(live);
        StreamProfile &cam = info_->profiles[1];
        cam = live;
        std::snprintf(cam.accessName, sizeof cam.accessName, "mjpeg");
        cam.video.codecId = CODEC_ID_JPEG;
        std::snprintf(cam.video.codecName, sizeof cam.video.codecName, "MJPEG");
        inet_pton(AF_INET, "239.0.0.12", &cam.multicastGroup);
        cam.videoPort = 0; // a port of the range
        cam.ttl = 1;
        peer_ = std::make_unique<ClientPeer>(info_.get());
        rtsp_private_init(&priv_);
        client()->tdata = &priv_;
        client()->profile = &info_->profiles[0];
        client()->profileIndex = -1;
    }
    void TearDown() override
    {
        Rtsp_Multicast_Leave(client());
        for (RtpSession &s : priv_.sessions)
            rtp_session_close(&s);
    }
    ClientNode *client() { return peer_->client.get(); }

    std::string ask(const std::string &method, const std::string &url, const std::string &headers = "")
    {
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers + "\r\n";
        peer_->put_request(text);
        EXPECT_EQ(Rtsp_Command_Process(client()), 0);
        return peer_->read_available();
    }
    std::string describe(const std::string &name) { return ask("DESCRIBE", "rtsp://cam/" + name); }
    std::string session() const { return std::string("Session: ") + priv_.sessionId + "\r\n"; }

    std::unique_ptr<StreamInfo> info_ = std::make_unique<StreamInfo>();
    std::unique_ptr<ClientPeer> peer_;
    RtspPrivate priv_{};
    int cseq_ = 0;
};

TEST_F(RtspSession, DescribeSelectsTheServiceByName)
{
    struct {
        const char *name;
        int accept;
        int status;
    } cases[] = {
        {"live", 1, 200},
        {"live?codec=h264&audio=off", 1, 200}, // a query after the name
        {"live", 0, 403},                      // the profile does not accept streaming
        {"other", 1, 503},                     // no such profile, and no playback file
        {"", 1, 503},
    };
    for (const auto &c : cases) {
        SetUp();
        info_->profiles[0].acceptStreaming = c.accept;
        std::string reply = describe(c.name);
        EXPECT_EQ(status_of(reply), c.status) << c.name << "\n" << reply;
        if (c.status != 200)
            continue;
        EXPECT_EQ(header_value(reply, "Content-base"), std::string("rtsp://cam/") + c.name + "/");
        std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        EXPECT_EQ(header_value(reply, "Content-Length"), std::to_string(body.size()));
        EXPECT_NE(body.find("m=video 0 RTP/AVP 96\r\n"), std::string::npos) << body;
        EXPECT_STREQ(client()->mediaName, "live");
        EXPECT_EQ(client()->eRtspState, RTSP_STATE_DESCRIBED);
    }
}

// Without parameter sets from the encoder the description carries none, so the viewer must
// get them in band with the key frames; with them it gets them from the description only.
TEST_F(RtspSession, AViewerWhoseDescriptionHasNoParameterSetsGetsThemInBand)
{
    const uint8_t block[] = {4, 0, 0, 0, 0x67, 0x64, 0x00, 0x28, 4, 0, 0, 0, 0x68, 0xee, 0x3c, 0x80};
    for (bool encoder_gave_sets : {false, true}) {
        SetUp();
        StreamTrack &video = info_->profiles[0].video;
        video.spsLength = video.ppsLength = 0;
        std::memset(video.codecReply, 0, sizeof video.codecReply);
        if (encoder_gave_sets)
            std::memcpy(video.codecReply, block, sizeof block);
        else
            std::memcpy(video.codecReply, "none", 4);
        client()->skipParameterSets = 1;
        std::string reply = describe("live");
        ASSERT_EQ(status_of(reply), 200) << reply;
        bool described_without_sets = reply.find("sprop-parameter-sets=,") != std::string::npos;
        EXPECT_EQ(described_without_sets, !encoder_gave_sets) << reply;
        EXPECT_EQ(client()->skipParameterSets, encoder_gave_sets ? 1 : 0) << reply;
    }
}

TEST_F(RtspSession, SetupMatchesTracksAndNegotiatesTheTransport)
{
    struct {
        const char *name;
        const char *path;
        const char *transport;
        int status;
        const char *reply_transport; // prefix of the Transport line
    } cases[] = {
        {"UDP unicast", "live/trackID=0", "RTP/AVP;unicast;client_port=40000-40001", 200,
         "RTP/AVP;unicast;client_port=40000-40001;server_port="},
        {"interleaved channels not taken", "live/trackID=0", "RTP/AVP/TCP;unicast;interleaved=4-5", 200,
         "RTP/AVP/TCP;interleaved=0-1"},
        {"UDP preferred over TCP", "live/trackID=0",
         "RTP/AVP/TCP;unicast;interleaved=0-1,RTP/AVP;unicast;client_port=40002-40003", 200,
         "RTP/AVP;unicast;client_port=40002-40003"},
        {"track by its word in another path", "x/y/trackID=0", "RTP/AVP/TCP;interleaved=0-1", 200,
         "RTP/AVP/TCP;interleaved=0-1"},
        {"no such track", "live/trackID=5", "RTP/AVP/TCP;interleaved=0-1", 503, nullptr},
        {"second track of a one-track profile", "live/trackID=1", "RTP/AVP/TCP;interleaved=2-3", 503, nullptr},
    };
    for (const auto &c : cases) {
        SetUp();
        describe("live");
        std::string reply = ask("SETUP", std::string("rtsp://cam/") + c.path, std::string("Transport: ") + c.transport + "\r\n");
        EXPECT_EQ(status_of(reply), c.status) << c.name << "\n" << reply;
        if (c.reply_transport == nullptr)
            continue;
        EXPECT_EQ(header_value(reply, "Transport").rfind(c.reply_transport, 0), 0u) << c.name << "\n" << reply;
        EXPECT_EQ(header_value(reply, "Session"), std::string(priv_.sessionId) + ";timeout=80") << c.name;
        EXPECT_EQ(std::strlen(priv_.sessionId), 16u);
        EXPECT_EQ(client()->eRtspState, RTSP_STATE_READY);
        TearDown();
    }
}

TEST_F(RtspSession, UdpSetupOpensTheServerPortsAndARepeatedSetupReplacesThem)
{
    describe("live");
    std::string first = ask("SETUP", "rtsp://cam/live/trackID=0", "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n");
    ASSERT_EQ(status_of(first), 200) << first;
    int port = priv_.sessions[0].serverRtpPort;
    EXPECT_NE(header_value(first, "Transport").find("server_port=" + std::to_string(port) + "-" + std::to_string(port + 1)),
              std::string::npos);
    std::string id = priv_.sessionId;
    std::string again =
        ask("SETUP", "rtsp://cam/live/trackID=0", session() + "Transport: RTP/AVP;unicast;client_port=40004-40005\r\n");
    ASSERT_EQ(status_of(again), 200) << again;
    EXPECT_EQ(priv_.sessionId, id) << "a SETUP with the Session header keeps the id";
    // The earlier pair is free again.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << "port " << port << " still held";
    close(fd);
}

TEST_F(RtspSession, PlayPauseTeardownFollowTheStates)
{
    EXPECT_EQ(status_of(ask("TEARDOWN", "rtsp://cam/live")), 454) << "no session yet: nothing to tear down";
    describe("live");
    EXPECT_EQ(status_of(ask("PLAY", "rtsp://cam/live")), 455) << "PLAY before SETUP";
    EXPECT_EQ(client()->eRtspState, RTSP_STATE_DESCRIBED) << "a state error keeps the state";
    ask("SETUP", "rtsp://cam/live/trackID=0", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
    EXPECT_EQ(status_of(ask("PAUSE", "rtsp://cam/live", session())), 455) << "PAUSE before PLAY";
    EXPECT_EQ(status_of(ask("PLAY", "rtsp://cam/live", "Session: 0123456789abcdef\r\n")), 454);
    client()->eRtspState = RTSP_STATE_READY;

    priv_.sessions[0].sequence = 77;
    std::string play = ask("PLAY", "rtsp://cam/live", session() + "Range: npt=0.000-\r\n");
    ASSERT_EQ(status_of(play), 200) << play;
    EXPECT_EQ(header_value(play, "RTP-Info"), "url=rtsp://cam/live/trackID=0;seq=0;rtptime=0");
    EXPECT_EQ(priv_.sessions[0].sequence, 0);
    EXPECT_EQ(priv_.sessions[0].firstPacket, 1);
    EXPECT_EQ(client()->eRtspState, RTSP_STATE_PLAYING);
    EXPECT_EQ(client()->start_to_sen, 1);
    EXPECT_EQ(client()->wait_KeyFrame, 1);
    EXPECT_FLOAT_EQ(client()->rangeStart, 0);

    std::string repeated = ask("PLAY", "rtsp://cam/live/", session());
    EXPECT_EQ(status_of(repeated), 200);
    EXPECT_EQ(header_value(repeated, "Session"), "<none>") << "a PLAY while playing has no Session line";
    EXPECT_EQ(header_value(repeated, "Range"), "npt=0.000-0.000");

    std::string pause = ask("PAUSE", "rtsp://cam/live", session());
    EXPECT_EQ(status_of(pause), 200);
    EXPECT_EQ(client()->eRtspState, RTSP_STATE_PAUSED);
    EXPECT_EQ(client()->start_to_sen, 0);
    std::string teardown = ask("TEARDOWN", "rtsp://cam/live", session());
    EXPECT_EQ(status_of(teardown), 200);
    EXPECT_EQ(header_value(teardown, "Session"), priv_.sessionId);
    EXPECT_EQ(client()->eRtspState, RTSP_STATE_TEARDOWN);
}

TEST_F(RtspSession, SessionIdsTheServerNeverIssuedAreNotFound)
{
    struct {
        const char *name;
        bool set_up_first; // a SETUP without Session gave the connection its id
        const char *method, *url, *headers;
    } cases[] = {
        {"SETUP naming an invented session", false, "SETUP", "rtsp://cam/live/trackID=0",
         "Session: 0123456789abcdef\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"},
        {"SETUP naming another session", true, "SETUP", "rtsp://cam/live/trackID=0",
         "Session: 0123456789abcdef\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"},
        {"TEARDOWN before any SETUP", false, "TEARDOWN", "rtsp://cam/live", ""},
        {"TEARDOWN with an empty Session", false, "TEARDOWN", "rtsp://cam/live", "Session: \r\n"},
        {"TEARDOWN with a Session of separators", false, "TEARDOWN", "rtsp://cam/live", "Session: ;;;\r\n"},
        {"PLAY naming an invented session", false, "PLAY", "rtsp://cam/live", "Session: 0123456789abcdef\r\n"},
    };
    for (const auto &c : cases) {
        SetUp();
        describe("live");
        if (c.set_up_first)
            ASSERT_EQ(status_of(ask("SETUP", "rtsp://cam/live/trackID=0", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n")), 200);
        std::string id = priv_.sessionId;
        std::string reply = ask(c.method, c.url, c.headers);
        EXPECT_EQ(status_of(reply), 454) << c.name << "\n" << reply;
        EXPECT_EQ(header_value(reply, "Session"), "<none>") << c.name;
        EXPECT_EQ(priv_.sessionId, id) << c.name;
        TearDown();
    }
}

TEST_F(RtspSession, EchoedUrlsCarryNoCredentialsAndOneSlashBeforeTheTrack)
{
    struct {
        const char *describe_url, *content_base;
        const char *play_url, *rtp_info;
    } cases[] = {
        {"rtsp://cam/live", "rtsp://cam/live/", "rtsp://cam/live", "url=rtsp://cam/live/trackID=0;seq=0;rtptime=0"},
        // The content base, as live555's clients and mpv PLAY it.
        {"rtsp://cam/live", "rtsp://cam/live/", "rtsp://cam/live/", "url=rtsp://cam/live/trackID=0;seq=0;rtptime=0"},
        {"rtsp://user:pass@cam:8554/live", "rtsp://cam:8554/live/", "rtsp://user:pass@cam:8554/live/",
         "url=rtsp://cam:8554/live/trackID=0;seq=0;rtptime=0"},
    };
    for (const auto &c : cases) {
        SetUp();
        std::string described = ask("DESCRIBE", c.describe_url);
        ASSERT_EQ(status_of(described), 200) << c.describe_url << "\n" << described;
        EXPECT_EQ(header_value(described, "Content-base"), c.content_base);
        ASSERT_EQ(status_of(ask("SETUP", std::string(c.content_base) + "trackID=0", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n")), 200);
        std::string play = ask("PLAY", c.play_url, session());
        ASSERT_EQ(status_of(play), 200) << play;
        EXPECT_EQ(header_value(play, "RTP-Info"), c.rtp_info) << c.play_url;
        TearDown();
    }
}

TEST_F(RtspSession, MulticastSetupOfAProfileWithMulticastOffIsRefused)
{
    describe("live"); // profile 0: multicast off
    std::string reply = ask("SETUP", "rtsp://cam/live/trackID=0", "Transport: RTP/AVP;multicast\r\n");
    EXPECT_EQ(status_of(reply), 461) << reply;
    EXPECT_EQ(priv_.sessions[0].rtpFd, -1) << "nothing opened";
}

TEST_F(RtspSession, MulticastViewerCountsOncePerViewer)
{
    info_->profiles[1].multicast = 1;
    client()->profile = &info_->profiles[1];
    describe("mjpeg");
    std::string setup = ask("SETUP", "rtsp://cam/mjpeg/trackID=0", "Transport: RTP/AVP;multicast\r\n");
    ASSERT_EQ(status_of(setup), 200) << setup;
    int port = info_->profiles[1].videoPort;
    EXPECT_GE(port, info_->rtpPortStart) << "a port of the range, written back into the profile";
    EXPECT_EQ(header_value(setup, "Transport"), "RTP/AVP/UDP;multicast;destination=239.0.0.12;port=" +
                                                    std::to_string(port) + "-" + std::to_string(port + 1) + ";ttl=1");
    EXPECT_EQ(priv_.sessions[0].maxPayload, kRtpMaxPayload - kRtpJpegHeaderSize);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(status_of(ask("PLAY", "rtsp://cam/mjpeg", session())), 200);
    EXPECT_EQ(Rtsp_Multicast_Viewers(info_.get(), 1), 1) << "repeated PLAYs count once";
    EXPECT_EQ(status_of(ask("TEARDOWN", "rtsp://cam/mjpeg", session())), 200);
    EXPECT_EQ(Rtsp_Multicast_Viewers(info_.get(), 1), 0);
    EXPECT_EQ(priv_.sessions[0].rtpFd, -1) << "the last viewer's TEARDOWN ends the group";
}

TEST_F(RtspSession, UdpSetupWithoutAUsableClientPortIsRefused)
{
    // A 200 for a pair the stream can never be sent to would only end the client at its
    // first frame.
    for (const char *transport : {"RTP/AVP;unicast", "RTP/AVP;unicast;client_port=0-1", "RTP/AVP;unicast;client_port=65535"}) {
        SetUp();
        describe("live");
        std::string reply = ask("SETUP", "rtsp://cam/live/trackID=0", std::string("Transport: ") + transport + "\r\n");
        EXPECT_EQ(status_of(reply), 461) << transport << "\n" << reply;
        EXPECT_EQ(priv_.sessions[0].rtpFd, -1) << transport;
        TearDown();
    }
}

TEST_F(RtspSession, SetupBeforeAnyDescribeIsNotValidInThisState)
{
    struct {
        const char *name;
        bool taken_in; // a profile thread holds the connection (its RTSP state exists)
        const char *headers;
        int status;
    } cases[] = {
        {"first request of a connection no profile has taken", false, "", 455},
        {"on a profile's connection", true, "", 455},
        {"naming a session on a connection no profile has taken", false, "Session: 0123456789abcdef\r\n", 454},
        {"naming a session on a profile's connection", true, "Session: 0123456789abcdef\r\n", 454},
    };
    for (const auto &c : cases) {
        SetUp();
        if (!c.taken_in)
            client()->tdata = nullptr;
        std::string reply = ask("SETUP", "rtsp://cam/live/trackID=0",
                                std::string(c.headers) + "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n");
        EXPECT_EQ(status_of(reply), c.status) << c.name << "\n" << reply;
        EXPECT_EQ(priv_.sessionId[0], '\0') << c.name << ": no session is made";
        EXPECT_EQ(priv_.sessions[0].rtpFd, -1) << c.name << ": no socket is opened";
        TearDown();
    }
}

namespace {

// A playback source that keeps the commands PLAY gives it.
std::vector<std::string> g_commands;
StreamSource recording_source = [] {
    StreamSource s{};
    s.name = "recording";
    s.Command = [](void *, const char *text, int length) {
        g_commands.emplace_back(text, static_cast<std::size_t>(length));
        return 0;
    };
    return s;
}();

} // namespace

TEST_F(RtspSession, PlayRangesOutsideTheRecordingAreRefusedAndScalesClamped)
{
    StreamProfile playback{};
    playback.video.codecId = CODEC_ID_H264;
    playback.video.playbackEnd = 4.0f;
    struct {
        const char *name;
        const char *headers;
        int status;
        std::vector<std::string> commands;
        const char *scaleLine; // the reply's Scale line; null: none
    } cases[] = {
        {"start within the recording", "Range: npt=3.5-\r\n", 200, {"NPT=3.500"}, nullptr},
        {"start at the end as the Range line gives it", "Range: npt=4.000-\r\n", 200, {"NPT=4.000"}, nullptr},
        {"start past the end", "Range: npt=5-\r\n", 457, {}, nullptr},
        {"start beyond any time", "Range: npt=1e30-\r\n", 457, {}, nullptr},
        {"infinite start", "Range: npt=inf-\r\n", 457, {}, nullptr},
        {"start that is no number", "Range: npt=nan-\r\n", 457, {}, nullptr},
        {"refused range with a scale: nothing applied", "Scale: 2\r\nRange: npt=1e30-\r\n", 457, {}, nullptr},
        {"huge scale", "Scale: 1e30\r\n", 200, {"Scale=16.000"}, "16.0"},
        {"infinite scale", "Scale: inf\r\n", 200, {"Scale=16.000"}, "16.0"},
        {"tiny scale", "Scale: 0.00001\r\n", 200, {"Scale=0.062"}, "0.1"},
        {"scale 0", "Scale: 0\r\n", 200, {}, nullptr},
        {"scale that is no number", "Scale: nan\r\n", 200, {}, nullptr},
    };
    for (const auto &c : cases) {
        SetUp();
        client()->profile = &playback;
        ProfileThread thread{};
        thread.source = &recording_source;
        client()->thread = &thread;
        ASSERT_EQ(status_of(describe("file/mnt/rec/a.mp4")), 200) << c.name;
        ASSERT_EQ(status_of(ask("SETUP", "rtsp://cam/file/mnt/rec/a.mp4/trackID=0",
                                "Transport: RTP/AVP/TCP;interleaved=0-1\r\n")),
                  200)
            << c.name;
        g_commands.clear();
        std::string reply = ask("PLAY", "rtsp://cam/file/mnt/rec/a.mp4/", session() + c.headers);
        EXPECT_EQ(status_of(reply), c.status) << c.name << "\n" << reply;
        EXPECT_EQ(g_commands, c.commands) << c.name;
        if (c.status == 457)
            EXPECT_EQ(client()->eRtspState, RTSP_STATE_READY) << c.name << ": the session stays usable";
        if (c.scaleLine != nullptr)
            EXPECT_EQ(header_value(reply, "Scale"), c.scaleLine) << c.name;
        client()->thread = nullptr;
        TearDown();
    }
}

TEST_F(RtspSession, SetupRefusedOverTheClientLimit)
{
    describe("live");
    info_->clientLimit = -1;
    EXPECT_EQ(status_of(ask("SETUP", "rtsp://cam/live/trackID=0", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n")), 453);
}

TEST_F(RtspSession, OnlyASessionHoldsAViewerPlace)
{
    int before = g_streamViewers[0].load();
    info_->clientLimit = before + 1;
    describe("live");
    EXPECT_EQ(g_streamViewers[0].load(), before) << "a DESCRIBE holds no place";
    EXPECT_EQ(status_of(ask("SETUP", "rtsp://cam/live/trackID=5", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n")), 503);
    EXPECT_EQ(g_streamViewers[0].load(), before) << "a failed SETUP gives its place back";
    std::string transport = "Transport: RTP/AVP/TCP;interleaved=0-1\r\n";
    ASSERT_EQ(status_of(ask("SETUP", "rtsp://cam/live/trackID=0", transport)), 200);
    EXPECT_EQ(g_streamViewers[0].load(), before + 1);
    EXPECT_EQ(status_of(ask("SETUP", "rtsp://cam/live/trackID=0", session() + transport)), 200)
        << "a repeated SETUP keeps the one place";
    {
        ClientPeer other(info_.get());
        RtspPrivate other_priv{};
        rtsp_private_init(&other_priv);
        other.client->tdata = &other_priv;
        other.client->profile = &info_->profiles[0];
        other.client->profileIndex = -1;
        other.put_request("DESCRIBE rtsp://cam/live RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                          "SETUP rtsp://cam/live/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n" + transport + "\r\n");
        Rtsp_Command_Process(other.client.get());
        std::string replies = other.read_available();
        EXPECT_NE(replies.find("RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: 2\r\n"), std::string::npos) << replies;
        other.client->tdata = nullptr;
    }
    EXPECT_EQ(status_of(ask("TEARDOWN", "rtsp://cam/live", session())), 200);
    EXPECT_EQ(g_streamViewers[0].load(), before) << "TEARDOWN gives the place back";
}

// Counted once the status writer has written what joins and leaves asked of it: it opens
// the counts file and its lock file on its own thread.
int open_descriptors()
{
    stream_status_flush();
    return testing_support::count_open_descriptors();
}

// Several clients of one profile thread, held as the thread holds them: records made with
// new and private state with calloc, freed by Stream_Remove_ClientFromThread.
class ProfileClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        root_.file("/tmp/.keep");
        info_->profileCount = 1;
        info_->clientLimit = 10;
        info_->rtpPortStart = 33000 + (getpid() % 500) * 40;
        info_->rtpPortEnd = info_->rtpPortStart + 38;
        StreamProfile &live = info_->profiles[0];
        make_live_profile(live);
        live.audio.kind = 1;
        live.audio.codecId = CODEC_ID_G711_ULAW;
        std::snprintf(live.audio.codecName, sizeof live.audio.codecName, "G711");
        live.audioOn = 1;
        live.multicast = 1;
        inet_pton(AF_INET, "239.0.0.13", &live.multicastGroup);
        live.ttl = 1;
        thread_.index = 0;
        thread_.profile = &live;
    }
    void TearDown() override
    {
        while (thread_.clients != nullptr)
            Stream_Remove_ClientFromThread(&thread_, thread_.clients, 0, "test over");
        for (int fd : peers_)
            close(fd);
        unsetenv("CAMERA_ROOT");
    }

    ClientNode *join()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        peers_.push_back(fds[1]);
        auto *client = new ClientNode{};
        client->fd = fds[0];
        client->tInfo = info_.get();
        pthread_mutex_init(&client->mutex, nullptr);
        client->protocol = &rtsp_protocol;
        client->tdata = std::calloc(1, sizeof(RtspPrivate));
        rtsp_private_init(static_cast<RtspPrivate *>(client->tdata));
        client->peer.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &client->peer.sin_addr);
        Stream_Add_ClientToThread(&thread_, client);
        return client;
    }
    int ask(ClientNode *client, const std::string &method, const std::string &url, const std::string &headers = "")
    {
        const auto *priv = static_cast<const RtspPrivate *>(client->tdata);
        std::string session = priv->sessionId[0] != '\0' ? std::string("Session: ") + priv->sessionId + "\r\n" : "";
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: 1\r\n" + session + headers + "\r\n";
        std::snprintf(client->request, kRequestBufferSize, "%s", text.c_str());
        client->requestLength = static_cast<int>(text.size());
        EXPECT_EQ(Rtsp_Command_Process(client), 0);
        char reply[8192];
        ssize_t n = read(peers_.back(), reply, sizeof reply);
        for (int fd : peers_) // drain every peer: the reply went to one of them
            while (read(fd, reply, sizeof reply) > 0) {
            }
        return n > 9 ? std::atoi(reply + 9) : -1;
    }
    static const RtpSession &session(const ClientNode *client, int track)
    {
        return static_cast<const RtspPrivate *>(client->tdata)->sessions[track];
    }

    testing_support::TempDir root_;
    std::unique_ptr<StreamInfo> info_ = std::make_unique<StreamInfo>();
    ProfileThread thread_{};
    std::vector<int> peers_;
};

TEST_F(ProfileClients, EverySocketOfAClientIsClosedWhateverItsLastTransport)
{
    const std::string udp = "Transport: RTP/AVP;unicast;client_port=40010-40011\r\n";
    const std::string tcp = "Transport: RTP/AVP/TCP;interleaved=2-3\r\n";
    const std::string multicast = "Transport: RTP/AVP;multicast\r\n";
    struct {
        const char *name;
        bool teardown; // else the client is removed while set up
    } cases[] = {{"teardown", true}, {"removal", false}};
    for (const auto &c : cases) {
        // One track over UDP, the other interleaved: the protocol names only the last.
        int idle = open_descriptors();
        ClientNode *mixed = join();
        ask(mixed, "DESCRIBE", "rtsp://cam/live");
        ASSERT_EQ(ask(mixed, "SETUP", "rtsp://cam/live/trackID=0", udp), 200) << c.name;
        ASSERT_EQ(ask(mixed, "SETUP", "rtsp://cam/live/trackID=1", tcp), 200) << c.name;
        ASSERT_GT(session(mixed, 0).rtpFd, 0);
        if (c.teardown) {
            EXPECT_EQ(ask(mixed, "TEARDOWN", "rtsp://cam/live"), 200);
            EXPECT_EQ(session(mixed, 0).rtpFd, -1) << "the UDP track's sockets are closed at TEARDOWN";
        }
        Stream_Remove_ClientFromThread(&thread_, mixed, 0, c.name);
        EXPECT_EQ(open_descriptors(), idle + 1) << c.name << ": only the test's end of the connection is left";

        // A multicast viewer that sets up again after its TEARDOWN.
        idle = open_descriptors();
        ClientNode *again = join();
        ask(again, "DESCRIBE", "rtsp://cam/live");
        ASSERT_EQ(ask(again, "SETUP", "rtsp://cam/live/trackID=0", multicast), 200) << c.name;
        if (c.teardown) {
            EXPECT_EQ(ask(again, "TEARDOWN", "rtsp://cam/live"), 200);
            ASSERT_EQ(ask(again, "SETUP", "rtsp://cam/live/trackID=0", multicast), 200) << c.name;
        }
        ASSERT_GT(session(again, 0).rtpFd, 0);
        Stream_Remove_ClientFromThread(&thread_, again, 0, c.name);
        EXPECT_EQ(open_descriptors(), idle + 1) << c.name << ": the multicast sockets are closed with the client";
    }
}

TEST_F(ProfileClients, OnlyAClientWithSessionsTowardTheGroupFeedsIt)
{
    // A unicast viewer that names multicast in a later request does not become the group's
    // feeder: the first real multicast viewer opens the group itself.
    ClientNode *unicast = join();
    ask(unicast, "DESCRIBE", "rtsp://cam/live");
    ASSERT_EQ(ask(unicast, "SETUP", "rtsp://cam/live/trackID=0", "Transport: RTP/AVP;unicast;client_port=40020-40021\r\n"), 200);
    ask(unicast, "OPTIONS", "rtsp://cam/live", "Transport: RTP/AVP;multicast\r\n");
    ask(unicast, "PLAY", "rtsp://cam/live");

    ClientNode *viewer = join();
    ask(viewer, "DESCRIBE", "rtsp://cam/live");
    ASSERT_EQ(ask(viewer, "SETUP", "rtsp://cam/live/trackID=0", "Transport: RTP/AVP;multicast\r\n"), 200);
    EXPECT_EQ(viewer->multicastFollower, 0);
    ASSERT_GT(session(viewer, 0).rtpFd, 0);
    EXPECT_TRUE(IN_MULTICAST(ntohl(session(viewer, 0).rtpPeer.sin_addr.s_addr)));

    // A second multicast viewer follows the group; one that had a session of its own for
    // the track from before gives it up.
    ClientNode *follower = join();
    ask(follower, "DESCRIBE", "rtsp://cam/live");
    ASSERT_EQ(ask(follower, "SETUP", "rtsp://cam/live/trackID=0", "Transport: RTP/AVP;unicast;client_port=40030-40031\r\n"), 200);
    ASSERT_GT(session(follower, 0).rtpFd, 0);
    ASSERT_EQ(ask(follower, "SETUP", "rtsp://cam/live/trackID=0", "Transport: RTP/AVP;multicast\r\n"), 200);
    EXPECT_EQ(follower->multicastFollower, 1);
    EXPECT_EQ(session(follower, 0).rtpFd, -1);
}

} // namespace

// The session description: the text for a table of profiles, payload types, the
// connection address, and the H.264 parameter-set cache.
#include "protocol_rtsp.h"
#include "rtsp_sdp.h"

#include "byte_order.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

const uint8_t kSps[] = {0x67, 0x4D, 0x40, 0x1F, 0x95, 0xA0, 0x28, 0x0F};
const uint8_t kPps[] = {0x68, 0xEE, 0x3C, 0x80};

StreamTrack track(int kind, int codec, int width = 0, int height = 0, int fps = 0)
{
    StreamTrack t{};
    t.kind = kind;
    t.codecId = codec;
    t.width = width;
    t.height = height;
    t.fps = fps;
    return t;
}

const char kSessionLines[] = "v=0\r\no=RTSP 1234 0 IN IP4 0.0.0.0\r\ns=RODizidi\r\ni=RODizidiing Media\r\n"
                             "c=IN IP4 0.0.0.0\r\nt=0 0\r\n";

TEST(RtspSdp, TextForATableOfProfiles)
{
    StreamTrack h264 = track(0, CODEC_ID_H264, 1920, 1080, 30);
    StreamTrack jpeg = track(0, CODEC_ID_JPEG, 640, 480, 15);
    StreamTrack alaw = track(1, CODEC_ID_G711_ALAW);
    StreamTrack aac = track(1, CODEC_ID_AAC);
    StreamTrack amr = track(1, CODEC_ID_AMR_NB);
    const std::string h264_lines = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=x-dimensions:1920,1080\r\n"
                                   "a=framerate:30\r\na=fmtp:96 profile-level-id=4D401F; packetization-mode=1; "
                                   "sprop-parameter-sets=Z01AH5WgKA8=,aO48gA==\r\na=control:trackID=0\r\n";
    struct Case {
        const char *name;
        std::vector<const StreamTrack *> tracks;
        const char *multicast_group; // null: unicast
        float start, end;
        std::string expected; // after the session lines (unicast cases)
        std::vector<int> payload_types;
    } cases[] = {
        {"h264 with pcma", {&h264, &alaw}, nullptr, 0, 0,
         "a=range:npt=0-\r\n" + h264_lines + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 pcma/8000/1\r\na=control:trackID=1\r\n",
         {96, 8}},
        {"jpeg alone", {&jpeg}, nullptr, 0, 0,
         "a=range:npt=0-\r\nm=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=framerate:15\r\n"
         "a=x-dimensions:640,480\r\na=control:trackID=0\r\n",
         {26}},
        {"h264 with aac", {&h264, &aac}, nullptr, 0, 0,
         "a=range:npt=0-\r\n" + h264_lines +
             "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/8000/2\r\na=fmtp:97 streamtype=5;profile-level-id=15;"
             "mode=AAC-hbr;config=1588;SizeLength=13;IndexLength=3;IndexDeltaLength=3;CTSDeltaLength=0;"
             "DTSDeltaLength=0\r\na=control:trackID=1\r\n",
         {96, 97}},
        {"playback with a known duration", {&jpeg, &amr}, nullptr, 1500000, 12.5f,
         "a=range:npt=1.500-12.500\r\na=recvonly\r\nm=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n"
         "a=framerate:15\r\na=x-dimensions:640,480\r\na=control:trackID=0\r\nm=audio 0 RTP/AVP 96\r\n"
         "a=rtpmap:96 AMR/8000\r\na=fmtp:96 octet-align=1;crc=0;robust-sorting=0;decode_buf=40\r\n"
         "a=control:trackID=1\r\n",
         {26, 96}},
    };
    for (const Case &k : cases) {
        SdpInput input{};
        input.sessionNumber = 1234;
        input.playbackStart = k.start;
        input.playbackEnd = k.end;
        input.trackCount = static_cast<int>(k.tracks.size());
        for (size_t i = 0; i < k.tracks.size(); ++i)
            input.tracks[i] = k.tracks[i];
        input.sps = kSps;
        input.spsLength = sizeof kSps;
        input.pps = kPps;
        input.ppsLength = sizeof kPps;
        char out[kSdpMaxLength];
        int types[2] = {-1, -1};
        int length = rtsp_sdp_build(input, out, sizeof out, types);
        ASSERT_GT(length, 0) << k.name;
        EXPECT_EQ(std::string(out, static_cast<size_t>(length)), kSessionLines + k.expected) << k.name;
        for (size_t i = 0; i < k.payload_types.size(); ++i)
            EXPECT_EQ(types[i], k.payload_types[i]) << k.name << " track " << i;
    }
}

TEST(RtspSdp, UnknownCodecOrOverflowGivesNoDescription)
{
    StreamTrack odd = track(2, 12345);
    SdpInput input{};
    input.trackCount = 1;
    input.tracks[0] = &odd;
    char out[kSdpMaxLength];
    int types[2];
    EXPECT_EQ(rtsp_sdp_build(input, out, sizeof out, types), -1);
    StreamTrack jpeg = track(0, CODEC_ID_JPEG, 640, 480, 15);
    input.tracks[0] = &jpeg;
    char small[100];
    EXPECT_EQ(rtsp_sdp_build(input, small, sizeof small, types), -1) << "never a cut description";
}

TEST(RtspSdp, StaticPayloadTypes)
{
    const std::pair<int, int> table[] = {{1, 32},       {6, 14},  {7, 14},       {CODEC_ID_JPEG, 26},
                                         {49, 11},      {50, 11}, {55, 0},       {56, 8},
                                         {0x11001, 36}, {33, -1}, {0x12000, -1}, {36, -1}};
    for (auto [codec, type] : table)
        EXPECT_EQ(rtp_static_payload_type(codec), type) << codec;
}

TEST(RtspSdp, ParameterSetRefreshTakesOnlyAWholeBlock)
{
    struct Case {
        const char *name;
        uint32_t sps_length, pps_length;
        bool taken;
    };
    const Case cases[] = {
        {"a block", sizeof kSps, sizeof kPps, true},
        {"the largest block", 200, 48, true},
        {"an empty SPS", 0, sizeof kPps, false},
        {"an empty PPS", sizeof kSps, 0, false},
        {"an SPS past the reply", 249, 1, false},
        {"a PPS past the reply", 200, 49, false},
    };
    for (const Case &c : cases) {
        char reply[256] = {};
        auto *bytes = reinterpret_cast<uint8_t *>(reply);
        store_le32(bytes, c.sps_length);
        if (c.sps_length <= 248) {
            std::memset(bytes + 4, 0x67, c.sps_length);
            store_le32(bytes + 4 + c.sps_length, c.pps_length);
        }
        StreamTrack cache{};
        cache.spsLength = 3;
        cache.ppsLength = 2;
        EXPECT_EQ(rtsp_sdp_refresh_parameter_sets(&cache, reply), c.taken) << c.name;
        // A reply without whole sets leaves none from before.
        EXPECT_EQ(cache.spsLength, c.taken ? static_cast<int32_t>(c.sps_length) : 0) << c.name;
        EXPECT_EQ(cache.ppsLength, c.taken ? static_cast<int32_t>(c.pps_length) : 0) << c.name;
    }
}

// A client of a profile with the server block, as DESCRIBE holds it.
struct DescribeClient {
    DescribeClient()
    {
        std::strcpy(info.profiles[2].accessName, "live2");
        inet_pton(AF_INET, "239.0.0.1", &info.profiles[2].multicastGroup);
        client.tInfo = &info;
        client.profile = &info.profiles[2];
        client.tdata = &priv;
        std::strcpy(client.mediaName, "live2");
        client.trackCount = 1;
        client.tracks[0] = track(0, CODEC_ID_H264, 1280, 720, 25);
        char *reply = client.tracks[0].codecReply;
        uint32_t sps_length = sizeof kSps, pps_length = sizeof kPps;
        std::memcpy(reply, &sps_length, 4); // the reply is little-endian, like this host
        std::memcpy(reply + 4, kSps, sizeof kSps);
        std::memcpy(reply + 4 + sizeof kSps, &pps_length, 4);
        std::memcpy(reply + 8 + sizeof kSps, kPps, sizeof kPps);
    }
    StreamInfo info{};
    RtspPrivate priv{};
    ClientNode client{};
};

TEST(RtspSdp, MulticastDescribeCarriesTheGroupUnicastAnyAddress)
{
    DescribeClient d;
    char out[kSdpMaxLength];
    d.client.eConnectionType = RTSP_CONNECTION_MULTICAST;
    ASSERT_GT(Rtsp_Describe_Sdp(&d.client, out, sizeof out), 0);
    std::string text(out);
    EXPECT_NE(text.find(" IN IP4 239.0.0.1\r\ns="), std::string::npos) << text;
    EXPECT_NE(text.find("c=IN IP4 239.0.0.1\r\n"), std::string::npos) << text;

    d.client.eConnectionType = RTSP_CONNECTION_UNICAST;
    ASSERT_GT(Rtsp_Describe_Sdp(&d.client, out, sizeof out), 0);
    text = out;
    EXPECT_NE(text.find(" IN IP4 0.0.0.0\r\ns="), std::string::npos) << text;
    EXPECT_NE(text.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos) << text;

    d.client.tInfo = nullptr;
    EXPECT_EQ(Rtsp_Describe_Sdp(&d.client, out, sizeof out), 0) << "no server block";
}

TEST(RtspSdp, DescribeRefreshesTheProfilesParameterSetsAndStoresPayloadTypes)
{
    DescribeClient d;
    char out[kSdpMaxLength];
    ASSERT_GT(Rtsp_Describe_Sdp(&d.client, out, sizeof out), 0);
    EXPECT_NE(std::string(out).find("profile-level-id=4D401F; packetization-mode=1; "
                                    "sprop-parameter-sets=Z01AH5WgKA8=,aO48gA==\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(d.info.profiles[2].video.spsLength, static_cast<int>(sizeof kSps));
    EXPECT_EQ(std::memcmp(d.info.profiles[2].video.pps, kPps, sizeof kPps), 0);
    EXPECT_EQ(d.priv.sessions[0].payloadType, 96);

    // The playback service keeps what the playback source put in the cache.
    d.client.serviceKind = 2;
    std::memset(d.client.tracks[0].codecReply, 0, sizeof d.client.tracks[0].codecReply);
    ASSERT_GT(Rtsp_Describe_Sdp(&d.client, out, sizeof out), 0);
    EXPECT_EQ(d.info.profiles[2].video.spsLength, static_cast<int>(sizeof kSps));
}

TEST(RtspSdp, ARestartedEncoderWithoutSetsLeavesNoneFromTheRunBefore)
{
    // The profile ran, its description carried the encoder's sets; it restarts at another
    // size and the new encoder has none to give yet ("none", or a reply whose lengths run
    // past its 256 bytes). The description must not offer the old sets, and the viewer
    // must get the new ones in band.
    const char *replies[] = {"none", "\x2c\x01\x00\x00"};
    for (const char *reply : replies) {
        DescribeClient d;
        char out[kSdpMaxLength];
        ASSERT_GT(Rtsp_Describe_Sdp(&d.client, out, sizeof out), 0);
        ASSERT_NE(std::string(out).find("sprop-parameter-sets=Z01AH5WgKA8=,aO48gA=="), std::string::npos);

        std::memset(d.client.tracks[0].codecReply, 0, sizeof d.client.tracks[0].codecReply);
        std::memcpy(d.client.tracks[0].codecReply, reply, std::strlen(reply));
        d.client.skipParameterSets = 1;
        ASSERT_GT(Rtsp_Describe_Sdp(&d.client, out, sizeof out), 0);
        std::string text(out);
        EXPECT_EQ(text.find("Z01AH5WgKA8="), std::string::npos) << text;
        EXPECT_NE(text.find("sprop-parameter-sets=,\r\n"), std::string::npos) << text;
        EXPECT_EQ(d.info.profiles[2].video.spsLength, 0);
        EXPECT_EQ(d.client.skipParameterSets, 0) << "the viewer takes the sets in band";
    }
}

} // namespace

// HTTP push: request handling, part framing and the unsent-tail rule over real
// socketpairs, tcp_send, and whole pushes read by curl and ffmpeg over loopback TCP.
#include "client_peer.h"
#include "http.h"
#include "stream_clock.h"
#include "stream_config.h"
#include "stream_state.h"
#include "tcp_send.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

// The request lines in the tests spell this name out as live1, and the other one as locked, so
// renaming a profile here means changing those strings too.
constexpr char kJpegProfile[] = "live1";
constexpr char kLockedProfile[] = "locked";

// Two profiles: a JPEG one open to everybody and an H.264 one behind Basic authentication.
class HttpFixture : public ::testing::Test {
protected:
    // CAMERA_ROOT has to point at the temporary directory before any request is parsed: the
    // password file is written below that directory, while passwordFile keeps the path without the
    // root. The block starts zeroed, so the JPEG profile's authentication stays 0 and only the
    // second profile asks for a login.
    void SetUp() override
    {
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        // The word after the number is the very text that the "login right" request sends after
        // "Basic". The two must stay equal, or that case is refused.
        write_file(root_.file("/var/auth/secret.passwd"), "1 YWRtaW46YWRtaW4=\n");
        std::strcpy(info_->passwordFile, "/var/auth/secret.passwd");
        info_->profileCount = 2;
        info_->profileCount2 = 2;
        // High enough that only the viewer limit test, which lowers it to 2, ever meets the limit.
        info_->clientLimit = 10;
        StreamProfile &jpeg = info_->profiles[0];
        std::strcpy(jpeg.accessName, kJpegProfile);
        std::strcpy(jpeg.video.codecName, "JPEG");
        jpeg.video.codecId = CODEC_ID_JPEG;
        jpeg.checkAuth = stream_config_check_auth;
        StreamProfile &locked = info_->profiles[1];
        std::strcpy(locked.accessName, kLockedProfile);
        std::strcpy(locked.video.codecName, "H264");
        locked.video.codecId = CODEC_ID_H264;
        locked.authentication = 1;
        locked.checkAuth = stream_config_check_auth;
    }
    // Clock and environment belong to the whole process. Resetting them here covers a test that
    // leaves early through an ASSERT, and the stalled client test, which installs its fake clock
    // and does not remove it itself.
    void TearDown() override
    {
        stream_set_clock(nullptr);
        unsetenv("CAMERA_ROOT");
    }

    // A client of the JPEG profile that has its protocol data.
    std::unique_ptr<ClientPeer> pushing_client(int buffer_bytes = 0)
    {
        // No request is parsed for this client; the profile and the protocol data are set by hand,
        // which is enough for Http_Send_Stream. Clients made in the same test share the one priv_.
        // They are locals of the test body, so they are gone before the fixture frees info_ and
        // priv_.
        auto peer = std::make_unique<ClientPeer>(info_.get(), buffer_bytes);
        peer->client->profile = &info_->profiles[0];
        peer->client->tdata = &priv_;
        return peer;
    }

    int write_part(ClientNode *client, const std::string &payload)
    {
        // The frame points into payload instead of copying it, so payload must live through the
        // call. The codec given here is JPEG even when the client's profile is H.264; the part's
        // Content-Type still follows the profile.
        StreamFrame frame{reinterpret_cast<const uint8_t *>(payload.data()), static_cast<int32_t>(payload.size()),
                          CODEC_ID_JPEG, 0, {}};
        return Http_Send_Stream(client, &frame);
    }

    TempDir root_;
    std::unique_ptr<StreamInfo> info_ = std::make_unique<StreamInfo>();
    HttpPrivate priv_{};
};

// The payload is held without the CR LF that closes the part, so it can be compared directly with
// the frame that was sent.
struct Part {
    std::string type;
    std::string payload;
};

// Splits a multipart push body into its parts; fails the test on any misframed byte.
std::vector<Part> parse_parts(const std::string &body)
{
    // On an error the parts found so far are returned, so callers check the count as well. Traced
    // for an image/jpeg part with a 5-byte payload at byte 0: the type ends at 38, the digits
    // start at 56, the header ends at 57, the payload starts at 61 and the next part at 68.
    std::vector<Part> parts;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::string head = "--myboundary\r\nContent-Type: ";
        // The boundary is compared at the exact position and not searched for, so even one stray
        // byte between two parts is reported.
        if (body.compare(pos, head.size(), head) != 0) {
            ADD_FAILURE() << "no part boundary at byte " << pos;
            break;
        }
        std::size_t type_end = body.find("\r\n", pos + head.size());
        std::string type = body.substr(pos + head.size(), type_end - pos - head.size());
        const std::string length_line = "\r\nContent-Length: ";
        if (body.compare(type_end, length_line.size(), length_line) != 0) {
            ADD_FAILURE() << "no Content-Length at byte " << type_end;
            break;
        }
        std::size_t digits = type_end + length_line.size();
        std::size_t header_end = body.find("\r\n\r\n", digits);
        std::size_t length = std::stoul(body.substr(digits, header_end - digits));
        std::size_t payload = header_end + 4;
        // The size is tested first, so the comparison runs only when the payload and its two
        // closing bytes are really there. A part cut at the end of the stream is therefore an
        // error and not a shorter part.
        if (payload + length + 2 > body.size() || body.compare(payload + length, 2, "\r\n") != 0) {
            ADD_FAILURE() << "part at byte " << pos << " is cut or not closed by CR LF";
            break;
        }
        parts.push_back({type, body.substr(payload, length)});
        pos = payload + length + 2;
    }
    return parts;
}

// On track 0 the codec decides the type, on track 1 it is audio/basic whatever the codec. AAC on
// track 0 and track 3 show that a combination without a type still yields a well-formed header,
// with an empty value.
TEST(HttpPartHeader, ContentTypeByCodecAndTrack)
{
    struct {
        int codec, track, length;
        const char *header;
    } cases[] = {
        {CODEC_ID_H264, 0, 1000, "--myboundary\r\nContent-Type: video/h264\r\nContent-Length: 1000\r\n\r\n"},
        {CODEC_ID_JPEG, 0, 5, "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\n"},
        {CODEC_ID_MPEG4, 0, 7, "--myboundary\r\nContent-Type: video/mpeg\r\nContent-Length: 7\r\n\r\n"},
        {CODEC_ID_AAC, 0, 7, "--myboundary\r\nContent-Type: \r\nContent-Length: 7\r\n\r\n"},
        {CODEC_ID_H264, 1, 9, "--myboundary\r\nContent-Type: audio/basic\r\nContent-Length: 9\r\n\r\n"},
        {CODEC_ID_H264, 3, 9, "--myboundary\r\nContent-Type: \r\nContent-Length: 9\r\n\r\n"},
    };
    for (const auto &c : cases) {
        char buf[128];
        // A failure returns -1; max turns that into an empty string, which then shows up as a
        // plain mismatch instead of a huge length.
        int n = http_part_header(buf, sizeof buf, c.codec, c.track, c.length);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max(n, 0))), c.header);
    }
    char h264[128];
    // 28 bytes up to the type, 10 for video/h264, 18 for the length line's start, 4 digits and 4
    // bytes of line ends make 64.
    EXPECT_EQ(http_part_header(h264, sizeof h264, CODEC_ID_H264, 0, 1000), 64);
    char tiny[10];
    // A header that does not fit is refused; a shortened one would misframe every byte after it.
    EXPECT_EQ(http_part_header(tiny, sizeof tiny, CODEC_ID_H264, 0, 1000), -1);
}

// Each row runs on a connection of its own. Refused requests must get their status line, leave the
// push flags at 0 and have their output ended; accepted ones must get the push response and stay
// open. The two login refusals still expect profile index 1, so the profile is looked up before
// the credentials are judged.
TEST_F(HttpFixture, RequestsAnsweredByProfileAndCredentials)
{
    const std::string response(kHttpPushResponse);
    ASSERT_EQ(response.size(), 82u);
    const std::string not_found = "HTTP/1.1 404 Not Found\r\n";
    const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"/\"\r\n";
    const std::string method_not_allowed = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n";
    const std::string bad_request = "HTTP/1.1 400 Bad Request\r\n";
    const std::string uri_too_long = "HTTP/1.1 414 URI Too Long\r\n";
    const std::string no_tunnel = "HTTP/1.1 501 Not Implemented\r\n";
    struct {
        const char *name;
        std::string request;
        int result;
        std::string answer; // exact when it is the push response, else its start
        bool started;
        bool closed;
        int profile;
    } cases[] = {
        {"push form", "GET /stream?uri=live1 HTTP/1.1\r\nHost: cam\r\n\r\n", 0, response, true, false, 0},
        {"plain path", "GET /live1 HTTP/1.0\r\n\r\n", 0, response, true, false, 0},
        {"unknown profile", "GET /stream?uri=nosuch HTTP/1.1\r\n\r\n", -1, not_found, false, true, -1},
        {"access name is case-sensitive", "GET /LIVE1 HTTP/1.1\r\n\r\n", -1, not_found, false, true, -1},
        {"no GET", "POST /live1 HTTP/1.1\r\n\r\n", -1, method_not_allowed, false, true, -1},
        {"GET only in a later line", "PUT /stream?uri=live1 HTTP/1.1\r\nX-Note: GETX y\r\n\r\n", -1,
         method_not_allowed, false, true, -1},
        {"GET only in the path", "HEAD /GET HTTP/1.1\r\n\r\n", -1, method_not_allowed, false, true, -1},
        {"empty URL", "GET", -1, bad_request, false, true, -1},
        {"no version", "GET /live1\r\n\r\n", -1, bad_request, false, true, -1},
        {"NUL in the target", std::string("GET /live1") + '\0' + "x HTTP/1.1\r\n\r\n", -1, bad_request, false, true, -1},
        {"target longer than served", "GET /stream?uri=" + std::string(1100, 'a') + " HTTP/1.1\r\n\r\n", -1,
         uri_too_long, false, true, -1},
        {"request line that fills the buffer", "GET /stream?uri=" + std::string(2100, 'a'), -1, uri_too_long, false,
         true, -1},
        {"tunnel GET on the stream port",
         "GET /live1 HTTP/1.1\r\nx-sessioncookie: Xk3Pd0\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n", -1,
         no_tunnel, false, true, -1},
        {"tunnel GET without a cookie", "GET /live1 HTTP/1.0\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n", -1,
         no_tunnel, false, true, -1},
        {"empty lines before the request", "\r\nGET /live1 HTTP/1.0\r\n\r\n", 0, response, true, false, 0},
        {"login missing", "GET /stream?uri=locked HTTP/1.1\r\n\r\n", -1, unauthorized, false, true, 1},
        {"login wrong", "GET /locked HTTP/1.1\r\nAuthorization: Basic YWRtaW46bm9wZQ==\r\n\r\n", -1, unauthorized,
         false, true, 1},
        {"login right", "GET /locked HTTP/1.1\r\nAuthorization: Basic YWRtaW46YWRtaW4=\r\n\r\n", 0, response, true,
         false, 1},
    };
    for (const auto &c : cases) {
        ClientPeer peer(info_.get());
        // Starting from -1 makes index 0 a real result: it can only come from the request. Rows
        // with profile -1 leave the index unchecked.
        peer.client->profileIndex = -1;
        peer.put_request(c.request);
        EXPECT_EQ(Http_Parse_Request(peer.client.get()), c.result) << c.name;
        std::string answer = peer.read_available();
        if (c.answer == response) {
            // The push response is compared whole, so any byte sent behind it fails the row. For
            // refusals only the start is fixed, and further headers may follow.
            EXPECT_EQ(answer, response) << c.name;
        } else {
            EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.name;
        }
        EXPECT_EQ(peer.client->start_to_sen, c.started ? 1 : 0) << c.name;
        EXPECT_EQ(peer.client->wait_KeyFrame, c.started ? 1 : 0) << c.name;
        if (c.closed) {
            EXPECT_TRUE(peer.peer_sees_eof()) << c.name << ": the connection's output was not ended";
        }
        if (c.profile >= 0) {
            EXPECT_EQ(peer.client->profileIndex, c.profile) << c.name;
        }
        if (c.started) {
            EXPECT_EQ(peer.client->videoWanted, 1) << c.name;
            EXPECT_EQ(peer.client->trackCount, 1) << c.name;
            // A further request on the running push changes nothing and sends nothing.
            peer.put_request("GET /live2 HTTP/1.1\r\n\r\n");
            EXPECT_EQ(Http_Parse_Request(peer.client.get()), 0) << c.name;
            peer.put_request("stray line\r\n");
            EXPECT_EQ(Http_Parse_Request(peer.client.get()), 0) << c.name;
            // One read covers both extra requests, so neither may have produced an answer.
            EXPECT_EQ(peer.read_available(), "") << c.name;
        }
    }
}

TEST_F(HttpFixture, APushHoldsAViewerPlaceAndIsRefusedOverTheLimit)
{
    info_->clientLimit = 2;
    // The counter is global and may already hold something from elsewhere in the process, so the
    // test compares differences to this value.
    int before = g_streamViewers[0].load();
    auto start = [&](ClientPeer &peer) {
        peer.client->profileIndex = -1;
        peer.put_request("GET /stream?uri=live1 HTTP/1.1\r\n\r\n");
        int result = Http_Parse_Request(peer.client.get());
        return std::make_pair(result, peer.read_available());
    };
    // Held by pointer so that this push can be ended in the middle of the test, while the second
    // one keeps running.
    auto first = std::make_unique<ClientPeer>(info_.get());
    ClientPeer second(info_.get());
    EXPECT_EQ(start(*first).first, 0);
    EXPECT_EQ(start(second).first, 0);
    EXPECT_EQ(g_streamViewers[0].load(), before + 2);
    {
        ClientPeer third(info_.get());
        auto [result, answer] = start(third);
        EXPECT_EQ(result, -1);
        // rfind with position 0 only matches at the start of the answer, so it serves as a
        // starts-with test.
        EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
        EXPECT_TRUE(third.peer_sees_eof());
    }
    first.reset(); // a push that ends gives its place back
    // This also shows that the refused third request left no place taken: 2 held, 1 given back, 1
    // remaining.
    EXPECT_EQ(g_streamViewers[0].load(), before + 1);
    ClientPeer fourth(info_.get());
    // One running push plus this one makes 2, which is exactly the limit and still allowed.
    EXPECT_EQ(start(fourth).first, 0);
}

int64_t g_fake_now = 0;

// The deadline counts from joinedMs and only while no push has started. The last two rows pin the
// edge: one millisecond before the deadline the connection lives, at the deadline itself it ends.
TEST_F(HttpFixture, ConnectionWithoutAStartedPushEndsAtTheRequestDeadline)
{
    stream_set_clock([] { return g_fake_now; });
    struct {
        const char *name;
        int started;
        int64_t waited_ms;
        int alive;
    } cases[] = {
        {"push running for long", 1, 3600000, 1},
        {"no push yet, within the deadline", 0, kHttpRequestDeadlineMs - 1, 1},
        {"no push at the deadline", 0, kHttpRequestDeadlineMs, 0},
    };
    for (const auto &c : cases) {
        ClientPeer peer(info_.get());
        peer.client->joinedMs = 1000;
        peer.client->start_to_sen = c.started;
        // The connection joined at 1000, so adding waited_ms to 1000 makes the elapsed time equal
        // to the row's value.
        g_fake_now = 1000 + c.waited_ms;
        EXPECT_EQ(Http_Check_Keepalive(peer.client.get()), c.alive) << c.name;
    }
    stream_set_clock(nullptr);
}

TEST_F(HttpFixture, PartCarriesHeadersPayloadAndClosingLineTogether)
{
    auto peer = pushing_client();
    // write_part still labels the frame as JPEG, so the video/h264 expected below can only come
    // from the profile.
    peer->client->profile = &info_->profiles[1]; // H.264
    // Filled with i * 7, the payload runs through all 256 byte values, NUL, CR and LF among them.
    // A send that treated it as text would be caught.
    std::string payload(1000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7);
    EXPECT_EQ(write_part(peer->client.get(), payload), 0);
    std::string stream = peer->read_available();
    EXPECT_EQ(stream, "--myboundary\r\nContent-Type: video/h264\r\nContent-Length: 1000\r\n\r\n" + payload + "\r\n");
    // 64 header bytes, then 1000 payload bytes and the 2 bytes of the closing line: 1066 in all.
    EXPECT_EQ(stream.size(), 64u + 1002u);
    EXPECT_EQ(Http_Check_Keepalive(peer->client.get()), 1);
}

// Both an empty payload and a client without protocol data give -1, and neither may leave a single
// byte on the connection, since a lone header would break the framing.
TEST_F(HttpFixture, EmptyFrameIsAFailure)
{
    auto peer = pushing_client();
    EXPECT_EQ(write_part(peer->client.get(), ""), -1);
    peer->client->tdata = nullptr;
    EXPECT_EQ(write_part(peer->client.get(), "x"), -1);
    EXPECT_EQ(peer->read_available(), "");
}

TEST_F(HttpFixture, OversizePartIsDroppedWhole)
{
    auto peer = pushing_client();
    std::atomic<std::size_t> received{0};
    std::string stream;
    // The part is far larger than 64 KiB, so the peer has to be drained while the test thread
    // flushes. The stream string belongs to this thread until it is joined.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(peer->peer, buf, sizeof buf, 0)) > 0) {
            stream.append(buf, static_cast<std::size_t>(n));
            received += static_cast<std::size_t>(n);
        }
    });
    char head[128];
    // Only the number of digits in 2074000 counts here: any seven-digit length gives a header of
    // the same size, 56 + 7 + 4 = 67 bytes for JPEG.
    const auto header = static_cast<std::size_t>(http_part_header(head, sizeof head, CODEC_ID_JPEG, 0, 2074000));
    // Header, payload and closing CR LF add up to exactly kHttpPartMax. The next string is one
    // byte longer and so just over the limit.
    std::string fits(kHttpPartMax - header - 2, 'f');
    std::string over(kHttpPartMax - header - 1, 'o');
    // An oversize part is reported as skipped, not as a failed connection, and the part after it
    // must go out as if nothing had happened.
    EXPECT_EQ(write_part(peer->client.get(), over), kStreamWouldBlock);
    EXPECT_EQ(write_part(peer->client.get(), fits), 0);
    // A result of 0 from write_part does not mean that everything has left: an unsent tail may
    // remain. It has to be flushed before the shutdown below, or the part would arrive cut.
    EXPECT_TRUE(wait_until([&] { return stream_client_flush(peer->client.get()) == 0; }));
    // Ending the output lets the reader's recv return 0, which is what ends its loop and makes the
    // join possible.
    shutdown(peer->client->fd, SHUT_WR);
    reader.join();
    EXPECT_EQ(stream.size(), kHttpPartMax);
    std::vector<Part> parts = parse_parts(stream);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].payload, fits);
}

// Parts may be skipped under pressure, but only whole ones: what the writer was told went out must
// arrive complete and in order, and what was skipped must leave no trace.
TEST_F(HttpFixture, SlowReaderGetsWholePartsInOrderAndSkipsTheRest)
{
    auto peer = pushing_client(8192);
    std::string stream;
    // The reader starts only once the connection is full (a part was skipped), so that it
    // is slower than the writer however the machine schedules the two.
    std::atomic<bool> reading{false};
    std::thread reader([&] {
        while (!reading.load())
            std::this_thread::yield();
        char buf[1024];
        ssize_t n;
        while ((n = recv(peer->peer, buf, sizeof buf, 0)) > 0) {
            stream.append(buf, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<char> sent_marks;
    int skipped = 0;
    for (int i = 0; i < 40; ++i) {
        char mark = static_cast<char>('A' + i % 26);
        // Each part is filled with one letter, and its length grows by one byte per round: round 0
        // sends 60000 times A, round 26 sends 60026 times A.
        int result = write_part(peer->client.get(), std::string(60000 + i, mark));
        if (result != 0 && result != kStreamWouldBlock)
            reading = true; // let the reader end before the assertion leaves the test
        ASSERT_TRUE(result == 0 || result == kStreamWouldBlock) << result;
        // 0 means that the part was accepted, perhaps with a tail still to be sent, so its letter
        // is expected at the reader. A skipped part's letter is not recorded.
        if (result == 0)
            sent_marks.push_back(mark);
        else
            ++skipped;
        if (skipped > 0)
            reading = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Needed when no part was skipped: the reader would otherwise spin on the flag forever and the
    // join would hang.
    reading = true;
    EXPECT_TRUE(wait_until([&] { return stream_client_flush(peer->client.get()) == 0; }));
    shutdown(peer->client->fd, SHUT_WR);
    reader.join();
    EXPECT_GT(skipped, 0) << "the reader kept up; the test shows nothing";
    std::vector<Part> parts = parse_parts(stream);
    // Equal counts are checked before the loop, which indexes sent_marks by the part's position.
    ASSERT_EQ(parts.size(), sent_marks.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].type, "image/jpeg");
        // A payload of one repeated letter makes any foreign byte visible, so a tail spliced into
        // the wrong part is found here.
        EXPECT_EQ(parts[i].payload.find_first_not_of(sent_marks[i]), std::string::npos) << "part " << i << " mixed";
    }
}

std::atomic<int64_t> fake_now{0};
// The clock stands still unless the test moves it, so the stall time below does not depend on how
// long the loop takes.
int64_t fake_clock() { return fake_now.load(); }

// Both clients are served in turn by one thread, as a shared sender would do it. The one that
// never reads must cost the other no frame, and it is given up only after kTcpSendStallMs without
// progress.
TEST_F(HttpFixture, StalledClientDoesNotHoldUpOthersAndIsDroppedLater)
{
    fake_now = 1000;
    // Installed before the clients are made, so that any time noted for them comes from the fake
    // clock.
    stream_set_clock(fake_clock);
    auto stalled = pushing_client(8192); // its peer never reads
    auto reading = pushing_client();
    std::string stream;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(reading->peer, buf, sizeof buf, 0)) > 0)
            stream.append(buf, static_cast<std::size_t>(n));
    });
    int stalled_skips = 0;
    for (int i = 0; i < 30; ++i) {
        std::string frame(50000, static_cast<char>('a' + i % 26));
        int result = write_part(stalled->client.get(), frame);
        ASSERT_TRUE(result == 0 || result == kStreamWouldBlock) << result;
        stalled_skips += result == kStreamWouldBlock;
        ASSERT_EQ(write_part(reading->client.get(), frame), 0) << "frame " << i;
        // The tail has to be gone before the next round; a leftover would make the next write skip
        // its frame and fail the assertion above.
        ASSERT_TRUE(wait_until([&] { return stream_client_flush(reading->client.get()) == 0; }));
    }
    shutdown(reading->client->fd, SHUT_WR);
    reader.join();
    EXPECT_EQ(parse_parts(stream).size(), 30u);
    // At most two of the 30 frames may be accepted for a peer that reads nothing; the others must
    // be skipped and not piled up.
    EXPECT_GE(stalled_skips, 28);

    // The clock stood at 1000 during the whole loop, so this is one millisecond short of the
    // limit. The next step reaches it exactly, and the same call turns from a skip into an error.
    fake_now += kTcpSendStallMs - 1;
    EXPECT_EQ(write_part(stalled->client.get(), "late"), kStreamWouldBlock);
    fake_now += 1;
    EXPECT_EQ(write_part(stalled->client.get(), "late"), -1) << "a peer that takes nothing must be dropped";
}

// One MiB goes to a peer with small buffers that does not read. The return value does not tell how
// much went out, so the test reads it back: some bytes, not all, and exactly the start of the
// data.
TEST(TcpSend, FullSocketGivesWouldBlockAndKeepsWhatWentOut)
{
    ClientPeer peer(nullptr, 8192);
    std::string data(1 << 20, '\0');
    // The pattern repeats every 251 bytes, which divides no power of two, so a lost or repeated
    // block of a usual buffer size shifts the pattern and is noticed.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    EXPECT_EQ(tcp_send(peer.client->fd, data.data(), static_cast<int>(data.size())), kStreamWouldBlock);
    std::string got = peer.read_available();
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), data.size());
    EXPECT_EQ(got, data.substr(0, got.size()));
}

// The peer reads only in tcp_send's waits after EAGAIN: the socket fills some 37 times,
// and every time the send goes on where it stopped. (A reader thread needed to be scheduled
// within the 100 waits' budget, which a loaded machine did not always do.)
int g_reading_peer = -1;
std::string g_peer_received;
int g_waits = 0;
// Stands in for the pause between two attempts of tcp_send and makes room by reading. It runs on
// the sending thread, so the read must not block: with an empty socket nobody could ever fill it
// again.
void read_peer_in_wait()
{
    ++g_waits;
    char buf[65536];
    ssize_t n = recv(g_reading_peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0)
        g_peer_received.append(buf, static_cast<std::size_t>(n));
}

TEST(TcpSend, ReadingPeerGetsEverythingAndClosedPeerIsAnError)
{
    ClientPeer peer(nullptr, 8192);
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    // The hook takes no arguments, so its descriptor and its counters are globals; they are set
    // before the hook is installed.
    g_reading_peer = peer.peer;
    g_peer_received.clear();
    g_waits = 0;
    tcp_send_set_wait(read_peer_in_wait);
    const int sent = tcp_send(peer.client->fd, data.data(), static_cast<int>(data.size()));
    // Removed at once, because the hook is shared by later sends and would read from a descriptor
    // that closes with this test.
    tcp_send_set_wait(nullptr);
    EXPECT_EQ(sent, static_cast<int>(data.size()));
    shutdown(peer.client->fd, SHUT_WR);
    // The bytes of the last attempts were followed by no wait and are still in the socket, so they
    // are collected here.
    g_peer_received += peer.read_available();
    EXPECT_GT(g_waits, 10) << "the socket was full many times over";
    // Compared through a bool, so a mismatch prints the number of bytes and not 300000 bytes of
    // data.
    EXPECT_TRUE(g_peer_received == data) << g_peer_received.size() << " bytes, in order: the whole buffer";

    ClientPeer gone;
    // With both directions of the peer shut down a write fails with EPIPE. The error must come
    // back as a negative errno value, and the process must survive the SIGPIPE that such a write
    // can raise.
    shutdown(gone.peer, SHUT_RDWR);
    EXPECT_EQ(tcp_send(gone.client->fd, "x", 1), -EPIPE);
}

// A whole push over loopback TCP to a real HTTP client: the test accepts the client's
// connection, hands its request to the protocol and pushes JPEG frames made by ffmpeg.
class HttpPushLoopback : public HttpFixture {
protected:
    // Needs ffmpeg on the path. An ASSERT that fails here keeps the test body from running, so the
    // tests can rely on six frames and a listening socket.
    void SetUp() override
    {
        HttpFixture::SetUp();
        std::string command = "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 6 -q:v 5 " +
                              root_.path() + "/frame%02d.jpg";
        ASSERT_EQ(std::system(command.c_str()), 0);
        for (int i = 1; i <= 6; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/frame%02d.jpg", i);
            frames_.push_back(read_file(root_.path() + name));
            ASSERT_GT(frames_.back().size(), 100u);
        }
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port is left at 0, so the kernel picks a free one; getsockname reads it back for the
        // URL. Parallel runs therefore do not collide.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listen_fd_, 1), 0);
        socklen_t length = sizeof address;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/stream?uri=live1";
    }
    void TearDown() override
    {
        close(listen_fd_);
        HttpFixture::TearDown();
    }

    // Serves one connection: its request, then every frame, then the end of the stream.
    void serve_one()
    {
        // An ASSERT in this function leaves only the function, so the calling test still goes on
        // to join its client thread. The poll bounds the wait if the client never connects.
        pollfd p{listen_fd_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1) << "no client connected";
        auto client = std::make_unique<ClientNode>();
        client->fd = accept(listen_fd_, nullptr, nullptr);
        ASSERT_GT(client->fd, 0);
        client->tInfo = info_.get();
        client->profile = &info_->profiles[0];
        client->tdata = &priv_;
        std::string request;
        char buf[2048];
        // TCP may deliver the request in pieces, so it is gathered up to the empty line that ends
        // the headers. This loop relies on the socket still being blocking.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 2047) {
            ssize_t n = recv(client->fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::snprintf(client->request, sizeof client->request, "%s", request.c_str());
        // Switched only now: the request loop above needed blocking reads, while the push expects
        // a full socket to report itself instead of halting the sender.
        fcntl(client->fd, F_SETFL, fcntl(client->fd, F_GETFL) | O_NONBLOCK);
        ASSERT_EQ(Http_Parse_Request(client.get()), 0);
        for (const std::string &frame : frames_) {
            ASSERT_EQ(write_part(client.get(), frame), 0);
            // Each frame is flushed completely before the next one, so every frame must be
            // accepted and the client has to see all six.
            ASSERT_TRUE(wait_until([&] { return stream_client_flush(client.get()) == 0; }));
        }
        client.reset(); // closes the connection: the player sees the end
    }

    std::vector<std::string> frames_;
    int listen_fd_ = -1;
    std::string url_;
};

TEST_F(HttpPushLoopback, CurlReceivesTheExactHeaderAndWholeJpegParts)
{
    std::string headers = root_.path() + "/headers";
    std::string body = root_.path() + "/body";
    // What curl wrote is judged, not how it took the end of the connection.
    std::thread curl([&] {
        std::string command = "curl -s -N -m 60 -D " + headers + " -o " + body + " '" + url_ + "'";
        std::system(command.c_str());
    });
    // The server side runs on the test thread and curl on its own, because each waits for the
    // other during the transfer.
    serve_one();
    curl.join();
    EXPECT_EQ(read_file(headers), kHttpPushResponse);
    std::vector<Part> parts = parse_parts(read_file(body));
    ASSERT_EQ(parts.size(), frames_.size());
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].type, "image/jpeg");
        EXPECT_EQ(parts[i].payload, frames_[i]) << "part " << i;
        joined += parts[i].payload;
    }
    // JPEG images written one after another form a raw MJPEG stream, so ffprobe can count them as
    // frames. This checks that the payloads decode, beyond being equal in bytes.
    write_file(root_.path() + "/parts.mjpeg", joined);
    std::string probe = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                        "-of csv=p=0 -f mjpeg " + root_.path() + "/parts.mjpeg > " + root_.path() + "/count";
    ASSERT_EQ(std::system(probe.c_str()), 0);
    EXPECT_EQ(read_file(root_.path() + "/count"), "6\n");
}

TEST_F(HttpPushLoopback, FfmpegDecodesFramesOfThePush)
{
    std::string out = root_.path() + "/frames.crc", complaints = root_.path() + "/ffmpeg.err";
    // Judged by what it decoded, not by how it took the end (the connection closes without
    // a last boundary, which ffmpeg reports as an input error).
    std::thread ffmpeg([&] {
        std::string command = "ffmpeg -v error -nostdin -f mpjpeg -i '" + url_ + "' -f framecrc " + out + " 2>" +
                              complaints;
        std::system(command.c_str());
    });
    serve_one();
    ffmpeg.join();
    std::string crc = read_file(out);
    int decoded = 0;
    // framecrc writes one line per frame that starts with the stream index, here 0, after its
    // header lines; the header puts a newline in front of the first frame line too. Advancing pos
    // by one steps off the newline just found.
    for (std::size_t pos = 0; (pos = crc.find("\n0,", pos)) != std::string::npos; ++pos)
        ++decoded;
    EXPECT_EQ(decoded, static_cast<int>(frames_.size())) << crc << read_file(complaints);
}

} // namespace

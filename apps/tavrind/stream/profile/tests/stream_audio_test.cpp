// The profile audio service in this process: a profile thread record with clients of a
// recording protocol, the real "stream" source connected to a fake audio daemon (a real
// Unix socket peer on a thread of the test) that answers the request and sends frames.
#include "media_packet_header.h"
#include "stream/stream.h"
#include "stream_audio.h"
#include "stream_client.h"
#include "stream_live_source.h"
#include "stream_profile.h"
#include "stream_registry.h"
#include "stream_state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// Drives Stream_Audio_Open, Stream_Audio_Service and Stream_Audio_Close directly on a hand-made
// ProfileThread, with no profile thread running. Frames written by FakeAudioDaemon pass through a
// Unix socket to the service, which hands them to the clients' protocol; record_send counts them
// in g_sent and returns the result the test stored in g_result. A test adds its clients, opens the
// audio and calls request() so that the daemon's connection is ready before it sends frames or
// hangs up. The tests share g_streamInfo and the source registry, so SetUp fills in the profile's
// audio fields again.
constexpr int kIndex = 4;

// --- a protocol that records what it is handed; each client's result is set by the test ---
std::mutex g_sentMutex;
// The pointers serve only as keys and are not followed, so an entry may outlive its client until
// TearDown clears the map.
std::map<ClientNode *, int> g_result;
std::map<ClientNode *, int> g_sent; // frames handed per client

int record_send(ClientNode *client, const StreamFrame *frame)
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    EXPECT_EQ(frame->kind, 1);
    ++g_sent[client];
    return g_result[client];
}

// privateSize equals the 8 bytes that add_client allocates for tdata.
StreamProtocol g_recording = {.name = "RECORDING", .privateSize = 8, .Send_Stream = record_send};

// What the fake audio daemon does with a connection.
enum class Peer { Answer, CloseWithoutReply, NeverAnswer };

// Serves exactly one connection on its own thread. The thread writes request_ and connection_
// without a lock, so the test may use them only after request() has joined it.
class FakeAudioDaemon {
public:
    FakeAudioDaemon(const std::string &path, Peer mode) : mode_(mode)
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // bind fails on a path that already exists, and the failed-open test uses the same path
        // for one fake after another.
        unlink(path.c_str());
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 4);
        // The socket already listens when the constructor returns, so a client can connect even if
        // this thread has not reached accept yet.
        thread_ = std::thread([this] {
            int fd = accept(listener_, nullptr, nullptr);
            char request[64] = {};
            recv(fd, request, sizeof request - 1, 0);
            request_ = request;
            if (mode_ == Peer::CloseWithoutReply) {
                // connection_ stays -1 here, so the destructor does not close the same descriptor
                // again.
                close(fd);
                return;
            }
            if (mode_ == Peer::NeverAnswer) {
                connection_ = fd; // held open and silent until the fake goes
                return;
            }
            // 19 bytes are the 18 characters of the reply and its terminating zero.
            send(fd, "<Codec>AAC</Codec>", 19, MSG_NOSIGNAL);
            connection_ = fd;
            accepted_ = true;
        });
    }
    ~FakeAudioDaemon()
    {
        // Waits for the one accept, so a fake that no test connects to would block here.
        thread_.join();
        if (connection_ >= 0)
            close(connection_);
        close(listener_);
    }
    // Waits until the connection is set up (the service's Open has returned by then).
    std::string request()
    {
        thread_.join();
        // An empty thread takes the place of the joined one, because the destructor joins again
        // and joining a thread that is not joinable throws.
        thread_ = std::thread([] {});
        return request_;
    }
    void send_frame(uint32_t codec, uint32_t number)
    {
        std::array<uint8_t, kMediaPacketHeaderSize + 4> bytes{};
        MediaPacketHeader header{.magic = kMediaPacketMagic, .codec_id = codec, .key_frame = 1,
                                 .sequence = number, .payload_size = 4};
        media_packet_header_encode(header, std::span<uint8_t, kMediaPacketHeaderSize>(bytes.data(), kMediaPacketHeaderSize));
        // The payload is the frame number itself, four bytes in host order, which matches
        // payload_size.
        std::memcpy(bytes.data() + kMediaPacketHeaderSize, &number, 4);
        // With MSG_NOSIGNAL a write to a closed peer gives an error instead of a SIGPIPE that
        // would end the test process.
        send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void hang_up()
    {
        close(connection_);
        connection_ = -1;
    }

private:
    Peer mode_;
    int listener_ = -1;
    int connection_ = -1;
    std::atomic<bool> accepted_{false};
    std::string request_;
    std::thread thread_;
};

// The defaults describe a client that is playing audio only and is ready for frames; a case
// changes just the fields it is about.
struct ClientFlags {
    int start_to_sen = 1, audioWanted = 1, videoWanted = 0, videoUnderWay = 0;
    bool tdata = true;
};

class AudioService : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        mkdir((root_.path() + "/tmp").c_str(), 0755); // the connection-count file and its lock
        socket_ = root_.path() + "/audio.sck";
        // g_streamInfo points into socket_, so the string must stay unchanged until TearDown
        // resets the pointer.
        g_streamInfo.audio_socket_path = socket_.c_str();
        // The registry outlives a single test while SetUp runs before each one, so the source is
        // registered only if it is not there yet.
        if (Source_Find("stream") == nullptr)
            Source_Register(&live_stream_source);
        profile_ = &g_streamInfo.profiles[kIndex];
        profile_->audioOn = 1;
        profile_->audio.kind = 1;
        profile_->audio.source = 1;
        profile_->audio.codecId = CODEC_ID_AAC;
        thread_ = new ProfileThread{};
        thread_->index = kIndex;
        thread_->profile = profile_;
    }
    void TearDown() override
    {
        // Removing clients and closing the audio are done under the profile's mutex, as adding a
        // client is; Stream_Audio_Open must be called without it.
        std::lock_guard<std::mutex> lock(profileMutex[kIndex]);
        // Takes the head of the list each time, so no pointer to a removed client is used to find
        // the next one.
        while (thread_->clients != nullptr)
            Stream_Remove_ClientFromThread(thread_, thread_->clients, 0, "test over");
        Stream_Audio_Close(thread_);
        delete thread_;
        g_streamInfo.audio_socket_path = nullptr;
        g_result.clear();
        g_sent.clear();
    }
    ClientNode *add_client(const ClientFlags &flags, int result = 0)
    {
        ClientNode *client = Stream_Client_New(&g_streamInfo, -1);
        client->protocol = &g_recording;
        client->start_to_sen = flags.start_to_sen;
        client->audioWanted = flags.audioWanted;
        client->videoWanted = flags.videoWanted;
        client->videoUnderWay = flags.videoUnderWay;
        if (flags.tdata)
            client->tdata = std::calloc(1, 8);
        // The result is stored before the client joins the list, so it is in place for the first
        // frame.
        g_result[client] = result;
        std::lock_guard<std::mutex> lock(profileMutex[kIndex]);
        Stream_Add_ClientToThread(thread_, client);
        return client;
    }
    bool has_client(ClientNode *client) const
    {
        for (ClientNode *c = thread_->clients; c != nullptr; c = c->next)
            if (c == client)
                return true;
        return false;
    }
    // Runs the service until `frames` frames have been read from the fake daemon.
    void serve(FakeAudioDaemon &daemon, int frames, uint32_t codec = CODEC_ID_AAC)
    {
        for (int i = 0; i < frames; ++i)
            daemon.send_frame(codec, static_cast<uint32_t>(i));
        // The service is run until its socket is drained
        // (sent before the service runs, they are all waiting in its socket already).
        ASSERT_TRUE(wait_until([&] {
            Stream_Audio_Service(thread_);
            auto *priv = static_cast<LiveSourcePrivate *>(thread_->audioData);
            int waiting = 0;
            // A null audioData also ends the wait: the service has then closed the audio and there
            // is no socket left to ask. Otherwise FIONREAD must report 0 unread bytes.
            return priv == nullptr || (ioctl(priv->fd, FIONREAD, &waiting) == 0 && waiting == 0);
        }));
    }

    TempDir root_;
    std::string socket_;
    StreamProfile *profile_ = nullptr;
    ProfileThread *thread_ = nullptr;
};

TEST_F(AudioService, ClientsThatTakeAudioNowGetEachFrame)
{
    struct Case {
        const char *name;
        ClientFlags flags;
        bool served;
    } cases[] = {
        {"playing audio client", {}, true},
        {"not playing", {.start_to_sen = 0}, false},
        {"audio not set up", {.audioWanted = 0}, false},
        {"no protocol data", {.tdata = false}, false},
        {"video set up, none sent yet", {.videoWanted = 1, .videoUnderWay = 0}, false},
        {"video set up and under way", {.videoWanted = 1, .videoUnderWay = 1}, true},
    };
    FakeAudioDaemon daemon(socket_, Peer::Answer);
    std::vector<ClientNode *> clients;
    for (const Case &c : cases)
        clients.push_back(add_client(c.flags));
    Stream_Audio_Open(thread_, thread_->clients);
    // The 1 is the audio.source that SetUp gave the profile.
    EXPECT_EQ(daemon.request(), "<asource>1</asource>");
    ASSERT_NE(thread_->audioData, nullptr);
    serve(daemon, 3);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(g_sent[clients[i]], cases[i].served ? 3 : 0) << cases[i].name;

    // The profile's audio switched off while it plays: nobody gets the frames that follow.
    profile_->audioOn = 0;
    serve(daemon, 2);
    // The counts are not reset, so a served client must still show 3; a frame let through now
    // would make it 4 or 5.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(g_sent[clients[i]], cases[i].served ? 3 : 0) << cases[i].name << ", audio off";
}

TEST_F(AudioService, NoAudioWhenTheProfileHasItOff)
{
    profile_->audioOn = 0;
    add_client({});
    EXPECT_EQ(Stream_Audio_Open(thread_, thread_->clients), 0);
    EXPECT_EQ(thread_->audioData, nullptr);
}

TEST_F(AudioService, SendResultsDecideWhichClientsStay)
{
    FakeAudioDaemon daemon(socket_, Peer::Answer);
    ClientNode *full = add_client({}, kStreamWouldBlock);
    // After its removal this pointer is only compared by has_client, not followed.
    ClientNode *broken = add_client({}, -1);
    ClientNode *fine = add_client({});
    Stream_Audio_Open(thread_, full);
    daemon.request();
    serve(daemon, 2);
    EXPECT_TRUE(has_client(full)) << "a full connection loses the frame and stays";
    EXPECT_FALSE(has_client(broken)) << "a failed send removes that client";
    EXPECT_TRUE(has_client(fine));
    EXPECT_EQ(g_sent[fine], 2);
    EXPECT_EQ(g_sent[full], 2);
}

TEST_F(AudioService, FramesOfAnotherCodecAreDropped)
{
    FakeAudioDaemon daemon(socket_, Peer::Answer);
    ClientNode *client = add_client({});
    Stream_Audio_Open(thread_, client);
    daemon.request();
    serve(daemon, 2, CODEC_ID_G711_ULAW);
    EXPECT_EQ(g_sent[client], 0);
    // Two frames of the wrong codec were read, yet the mark is 1.
    EXPECT_EQ(thread_->audioCodecMismatchLogged, 1);
}

TEST_F(AudioService, ReadFailureRemovesEveryClient)
{
    FakeAudioDaemon daemon(socket_, Peer::Answer);
    add_client({});
    add_client({.videoWanted = 1, .videoUnderWay = 1});
    Stream_Audio_Open(thread_, thread_->clients);
    daemon.request();
    daemon.hang_up();
    // Repeated because the hang-up may not be seen on the first pass; the negative result is what
    // tells the caller that the audio is gone.
    ASSERT_TRUE(wait_until([&] { return Stream_Audio_Service(thread_) < 0; }));
    EXPECT_EQ(thread_->clients, nullptr);
    EXPECT_EQ(thread_->clientCount, 0);
    EXPECT_EQ(thread_->audioData, nullptr);
    EXPECT_EQ(profile_->audioOn, 1) << "a new client tries the audio daemon again";
}

TEST_F(AudioService, FailedOpenOrSetupSwitchesTheProfilesAudioOff)
{
    struct Case {
        const char *name;
        bool daemonRuns;
        Peer peer;
    } cases[] = {{"no audio daemon", false, Peer::Answer},
                 {"request refused", true, Peer::CloseWithoutReply},
                 {"request never answered", true, Peer::NeverAnswer}};
    for (const Case &c : cases) {
        // The round before left audioOn at 0, and with that Open would not try the daemon at all.
        profile_->audioOn = 1;
        std::unique_ptr<FakeAudioDaemon> daemon;
        if (c.daemonRuns)
            daemon = std::make_unique<FakeAudioDaemon>(socket_, c.peer);
        else
            unlink(socket_.c_str());
        ClientNode *client = add_client({});
        EXPECT_EQ(Stream_Audio_Open(thread_, client), 0) << c.name;
        EXPECT_EQ(thread_->audioData, nullptr) << c.name;
        EXPECT_EQ(profile_->audioOn, 0) << c.name;
        EXPECT_EQ(Stream_Audio_Service(thread_), 0) << c.name << ": the service goes on without audio";
    }
}

// Recordings played back: a file source with its own ReadFrame gets a second instance for
// the audio; one without (AVI) already delivers the audio through its Read, so a second
// instance would send every audio frame twice.
int g_fileOpens = 0;
// Counts the call and returns 0 for success; the comma operator yields its right-hand value.
int count_open(void *, const char *) { return ++g_fileOpens, 0; }
int no_frame(void *, int *, uint8_t *, int, StreamTimestamp *, int, int *) { return 0; }
StreamSource g_avi = {.name = "avi", .privateSize = 8, .Open = count_open};
StreamSource g_mp4 = {.name = "mp4", .privateSize = 8, .Open = count_open, .ReadFrame = no_frame};

TEST_F(AudioService, PlaybackGetsASecondAudioInstanceOnlyFromASourceWithReadFrame)
{
    if (Source_Find("avi") == nullptr)
        Source_Register(&g_avi);
    if (Source_Find("mp4") == nullptr)
        Source_Register(&g_mp4);
    struct Case {
        const char *uri;
        int opens;
    } cases[] = {{"rtsp://cam/file/mnt/rec/clip.avi", 0}, {"rtsp://cam/file/mnt/rec/clip.mp4", 1}};
    // The playback index makes Open look at the file named in the client's request instead of the
    // live source.
    thread_->index = kPlaybackProfileIndex;
    for (const Case &c : cases) {
        g_fileOpens = 0;
        ClientNode *client = add_client({});
        std::snprintf(client->request, sizeof client->request, "DESCRIBE %s RTSP/1.0\r\nCSeq: 2\r\n\r\n", c.uri);
        EXPECT_EQ(Stream_Audio_Open(thread_, client), 0) << c.uri; // it takes the profile mutex itself
        EXPECT_EQ(g_fileOpens, c.opens) << c.uri;
        EXPECT_EQ(thread_->audioData != nullptr, c.opens == 1) << c.uri;
        // For the AVI case audioData is null, which free accepts.
        std::free(thread_->audioData); // the fake sources have no Close
        thread_->audioData = nullptr;
    }
    // Puts back the index that the record had when SetUp made it, before TearDown removes the
    // clients.
    thread_->index = kIndex;
}

} // namespace

// The talk-back POST against a real HTTP listener (the Python camera CGI peer that checks the
// Digest answer with hashlib and stores the body it receives).
#include "g711.h"
#include "program_paths.h"
#include "talk_connection.h"
#include "talk_request.h"

#include "md5.h"
#include "scratch_path.h"
#include "VexaSDK.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The listener as a child process; its first output line is its port.
class Listener {
public:
    // Reading the first line blocks until the listener prints it, so the port is known when the
    // constructor returns. If the process cannot start or prints nothing, port stays 0, which the
    // tests assert against.
    explicit Listener(const std::string &arguments)
    {
        std::string command = std::string(VEXA_PYTHON) + " " + VEXA_TALK_LISTENER + " " + arguments;
        pipe_ = popen(command.c_str(), "r");
        char line[32] = {};
        if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr)
            port = std::atoi(line);
    }
    // Waits for the listener to end (it ends after its one connection).
    int Finish()
    {
        // pclose waits for the child and returns its wait status, 0 for a clean exit. Clearing
        // pipe_ lets the destructor call Finish again without closing the pipe twice; such a
        // second call returns -1.
        int status = pipe_ != nullptr ? pclose(pipe_) : -1;
        pipe_ = nullptr;
        return status;
    }
    ~Listener() { Finish(); }

    int port = 0;

private:
    FILE *pipe_ = nullptr;
};

// `start` is the index of the first sample in the whole tone, so consecutive blocks continue the
// phase. With 1000 samples a block holds exactly 55 cycles (440 * 1000 / 8000).
std::vector<std::uint8_t> sine_block(int samples, int start)
{
    std::vector<std::uint8_t> block;
    for (int i = start; i < start + samples; ++i) {
        auto s = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * i / 8000.0)));
        // Low byte first, the layout that talk_apply_volume then reads in place as 16-bit samples
        // on a little-endian machine.
        block.push_back(static_cast<std::uint8_t>(s & 0xFF));
        block.push_back(static_cast<std::uint8_t>(s >> 8 & 0xFF));
    }
    return block;
}

class TalkPost : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder carries the test's name, so the tests of this fixture do not share files;
        // removing it first clears what an aborted run left behind.
        dir = scratch_path(std::string("vexa_talk_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(TalkPost, DigestAnsweredThenTheBodyCarriesTheEncodedAudio)
{
    struct Case {
        const char *what;
        int codec;
        int isHA1;
    };
    const Case cases[] = {
        {"A-law, HA1 computed", SDK_CODEC_G711A, 0},
        {"mu-law, the password is the HA1", SDK_CODEC_G711U, 1},
        {"L16", SDK_CODEC_L16, 0},
    };
    for (const Case &c : cases) {
        Listener listener("talk " + dir.string() + " camera admin s3cret");
        ASSERT_GT(listener.port, 0) << c.what;
        CgiRequest target;
        target.host = "127.0.0.1";
        target.port = listener.port;
        target.user = "admin";
        target.password = "s3cret";
        target.passwordIsHA1 = c.isHA1;
        if (c.isHA1) {
            // HA1 is the MD5 of "user:realm:password", with the realm given to the listener above:
            // 32 hex digits and the terminator make 33.
            char ha1[33];
            std::string text = "admin:camera:s3cret";
            CMD5Func().HexDigest(ha1, text.data(), text.size());
            target.password = ha1;
        }
        TalkConnection connection;
        ASSERT_TRUE(connection.Open(target, 1400000000)) << c.what;
        // Collects the bytes after encoding, since talk_encode_block changes the block in place.
        // Eight blocks of 1000 samples give 8000 bytes in G.711 and 16000 in L16.
        std::vector<std::uint8_t> sent;
        for (int block = 0; block < 8; ++block) {
            std::vector<std::uint8_t> audio = sine_block(1000, block * 1000);
            talk_apply_volume({reinterpret_cast<std::int16_t *>(audio.data()), audio.size() / 2}, 100);
            talk_encode_block(c.codec, audio);
            ASSERT_TRUE(connection.Send(audio.data(), audio.size())) << c.what;
            connection.DropAnswer();
            sent.insert(sent.end(), audio.begin(), audio.end());
        }
        // The body stays far below its announced length, so hanging up marks its end. This comes
        // before Finish, which blocks until the listener exits; the files are read after that,
        // when their writer is gone.
        connection.Close();
        EXPECT_EQ(listener.Finish(), 0) << c.what;

        std::ifstream body(dir / "body.bin", std::ios::binary);
        std::vector<std::uint8_t> received((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
        EXPECT_EQ(received, sent) << c.what << ": the body is the encoded audio, unframed";
        std::ifstream headFile(dir / "head.txt");
        std::string head((std::istreambuf_iterator<char>(headFile)), std::istreambuf_iterator<char>());
        // Searching backwards from position 0 can match just at the start, so this is a prefix
        // test.
        EXPECT_EQ(head.rfind("POST /cgi-bin/transmit.cgi HTTP/1.1\r\nHost:127.0.0.1\r\n", 0), 0u) << head;
        // Matching across the line break also proves that the Authorization line directly follows
        // the last header of the plain head.
        EXPECT_NE(head.find("Content-Length: 999999999\r\nAuthorization: Digest username=\"admin\""),
                  std::string::npos) << head;
    }
}

TEST_F(TalkPost, NoAnswerWithinThreeSecondsFailsTheStart)
{
    Listener listener("silent");
    ASSERT_GT(listener.port, 0);
    CgiRequest target;
    target.host = "127.0.0.1";
    target.port = listener.port;
    TalkConnection connection;
    // The silent listener gives ReadAnswer nothing to read, so its wait runs out and Open returns
    // false. The result is checked, not the time taken.
    EXPECT_FALSE(connection.Open(target, 1));
    connection.Close();
    EXPECT_EQ(listener.Finish(), 0);
}

} // namespace

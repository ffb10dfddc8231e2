// The talk-back worker: against the web front end stand-in (Digest, the codec its page
// announces, the stored WAV holding the sine source's tone), its retry pauses on a
// camera that cannot be reached (5, 10, 15 s, a stop ending a pause at the next slice), and
// an exit asked while a stop is being taken.
#include "microphone.h"

#include "daemon_process.h"
#include "loopback_pair.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit = 30s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The tone of 16-bit mono samples at 8 kHz, from rising zero crossings.
double tone_hz(const std::vector<std::int16_t> &samples)
{
    std::vector<double> crossings;
    for (std::size_t i = 0; i + 1 < samples.size(); ++i)
        if (samples[i] < 0 && samples[i + 1] >= 0)
            crossings.push_back(static_cast<double>(i) - samples[i] / double(samples[i + 1] - samples[i]));
    if (crossings.size() < 2)
        return 0;
    return (crossings.size() - 1) / ((crossings.back() - crossings.front()) / 8000.0);
}

std::vector<std::int16_t> wav_samples(const std::string &path, std::uint32_t &declared)
{
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<std::int16_t> samples;
    declared = 0;
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(36, 4, "data") != 0)
        return samples;
    std::memcpy(&declared, bytes.data() + 40, 4);
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                                    static_cast<std::uint8_t>(bytes[at + 1]) << 8));
    return samples;
}

TEST(Microphone, SineToneReachesTheStandInInEveryAnnouncedCodec)
{
    struct Case {
        const char *announced;
        int codec;
        int passwordIsHA1;
    } cases[] = {
        {"alaw", SDK_CODEC_G711A, 0},
        {"ulaw", SDK_CODEC_G711U, 1},
        {"PCM", SDK_CODEC_L16, 0},
    };
    testing_support::TempDir root;
    testing_support::write_file(root.file("/tmp/.made"), ""); // the stand-in's event socket lives here
    // "admin:secret" in base64; its HA1 for realm "camera".
    testing_support::write_file(root.file("/var/auth/secret.passwd"), "1 YWRtaW46c2VjcmV0\n");
    int port = testing_support::free_tcp_port();
    int stored = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.announced);
        testing_support::write_file(root.file("/etc/device.conf"),
                                    std::string("AudioOutput.A0.Codec.Type=") + c.announced + "\n");
        testing_support::DaemonProcess web(WEB_FRONTEND_PATH, {"-p", std::to_string(port), "-a", "digest"},
                                           root.path(), root.path() + "/web-" + c.announced + ".out");
        ASSERT_TRUE(web.wait_output("listening on port")) << web.output();
        {
            CMicrophone microphone(CMicrophone::Env{
                .makeCapture = [] { return std::make_unique<SineCapture>(440.0); },
                .queryCodec = {},
                .sleep = {},
            });
            ASSERT_TRUE(microphone.StartThread());
            CgiRequest target{.host = "127.0.0.1", .port = port, .user = "admin",
                              .password = c.passwordIsHA1 ? "72824d40fd91988f34136479bb7c85ff" : "secret",
                              .uri = "", .passwordIsHA1 = c.passwordIsHA1};
            microphone.SetVolume(100);
            microphone.Start(target);
            ASSERT_TRUE(wait_for([&] { return microphone.StateNow() == CMicrophone::kStreaming; })) << web.output();
            EXPECT_EQ(microphone.Codec(), c.codec);
            std::string file = root.path() + "/var/talkback/" + std::to_string(stored + 1) + ".wav";
            // A second and a half of audio arrived.
            ASSERT_TRUE(wait_for([&] {
                std::ifstream in(file, std::ios::binary | std::ios::ate);
                return in && in.tellg() > 44 + 24000;
            })) << web.output();
            microphone.Stop();
            ASSERT_TRUE(wait_for([&] { return microphone.StateNow() == CMicrophone::kIdle; }));
        }
        ASSERT_TRUE(web.wait_output("talk-back stored")) << web.output();
        ++stored;
        std::uint32_t declared = 0;
        std::vector<std::int16_t> samples =
            wav_samples(root.path() + "/var/talkback/" + std::to_string(stored) + ".wav", declared);
        EXPECT_EQ(declared, samples.size() * 2) << "the header is completed when the connection ends";
        double hz = tone_hz(samples);
        EXPECT_NEAR(hz, 440.0, 440.0 * 0.02) << samples.size() << " samples";
        // Encoded and decoded in the same codec, the tone keeps its level (amplitude 8000).
        double power = 0;
        for (std::int16_t sample : samples)
            power += double(sample) * sample;
        double rms = samples.empty() ? 0 : std::sqrt(power / samples.size());
        EXPECT_NEAR(rms, 8000 / std::sqrt(2.0), 8000 / std::sqrt(2.0) * 0.05);
    }
}

// The pauses between attempts, seen through the worker's sleep: "A" marks an attempt,
// each number a slice slept.
struct SleepLog {
    std::mutex lock;
    std::string marks;
    void Add(const std::string &mark)
    {
        std::lock_guard<std::mutex> hold(lock);
        marks += mark + " ";
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> hold(lock);
        return marks;
    }
};

std::string slices(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "1000 ";
    return text;
}

TEST(Microphone, FailedStartsAreRetriedAfterGrowingPausesAndStopEndsAPause)
{
    SleepLog log;
    CMicrophone *self = nullptr;
    std::atomic<int> stopAtSlice{-1};
    std::atomic<int> slice{0};
    CMicrophone microphone(CMicrophone::Env{
        .makeCapture = [] { return std::make_unique<SineCapture>(); },
        // The camera's page does not answer: the codec check fails at once.
        .queryCodec =
            [&](const CgiRequest &) {
                log.Add("A");
                return std::string();
            },
        .sleep =
            [&](std::uint32_t ms) {
                if (ms != 1000) {
                    std::this_thread::sleep_for(1ms);
                    return;
                }
                log.Add(std::to_string(ms));
                if (++slice == stopAtSlice.load())
                    self->Stop();
                std::this_thread::sleep_for(1ms);
            },
    });
    self = &microphone;
    ASSERT_TRUE(microphone.StartThread());
    // The start fails, the reconnect at once too, then the pauses grow by 5 s.
    stopAtSlice.store(5 + 10 + 15 + 2); // two slices into the fourth pause
    CgiRequest unreachable;
    unreachable.host = "127.0.0.1";
    unreachable.port = 1;
    microphone.Start(unreachable);
    ASSERT_TRUE(wait_for([&] { return microphone.StateNow() == CMicrophone::kIdle; })) << log.Text();
    EXPECT_EQ(log.Text(), "A A " + slices(5) + "A " + slices(10) + "A " + slices(15) + "A " + slices(2));
    EXPECT_EQ(microphone.BackoffMs(), 25000);
}

// A camera page that accepts the POST with "200 OK" and then reads the audio until the
// worker hangs up.
class AcceptingPage {
public:
    AcceptingPage()
    {
        listener_ = static_cast<int>(LoopbackPair::listen_on_loopback(port));
        thread_ = std::thread([this] { Serve(); });
    }
    ~AcceptingPage()
    {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }

    int port = 0;

private:
    void Serve()
    {
        int client = accept(listener_, nullptr, nullptr);
        if (client < 0)
            return;
        std::string head;
        char buffer[4096];
        long n;
        while (head.find("\r\n\r\n") == std::string::npos && (n = read(client, buffer, sizeof buffer)) > 0)
            head.append(buffer, static_cast<std::size_t>(n));
        const char answer[] = "HTTP/1.1 200 OK\r\n\r\n";
        write(client, answer, sizeof answer - 1);
        while (read(client, buffer, sizeof buffer) > 0) {
        }
        close(client);
    }

    int listener_ = -1;
    std::thread thread_;
};

// A capture device whose Close waits until the test lets it finish.
struct CloseGate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

class GatedCapture : public CaptureSource {
public:
    explicit GatedCapture(CloseGate &gate) : gate_(gate) {}
    bool Open(Sink) override { return true; }
    void Close() override
    {
        gate_.entered.store(true);
        wait_for([&] { return gate_.open.load(); });
    }

private:
    CloseGate &gate_;
};

TEST(Microphone, ExitAskedWhileAStopIsBeingTakenEndsTheWorker)
{
    AcceptingPage page;
    CloseGate gate;
    auto *microphone = new CMicrophone(CMicrophone::Env{
        .makeCapture = [&] { return std::make_unique<GatedCapture>(gate); },
        .queryCodec = [](const CgiRequest &) { return std::string("AudioOutput.A0.Codec.Type=alaw\n"); },
        .sleep = {},
    });
    ASSERT_TRUE(microphone->StartThread());
    CgiRequest target;
    target.host = "127.0.0.1";
    target.port = page.port;
    microphone->Start(target);
    ASSERT_TRUE(wait_for([&] { return microphone->StateNow() == CMicrophone::kStreaming; }));
    // The program turns the microphone off and at once closes: the exit arrives while the
    // worker is still closing the device for the stop.
    microphone->Stop();
    ASSERT_TRUE(wait_for([&] { return gate.entered.load(); }));
    auto deleted = std::make_shared<std::promise<void>>();
    std::future<void> done = deleted->get_future();
    std::thread([deleted, microphone] {
        delete microphone;
        deleted->set_value();
    }).detach();
    // The deletion waits for the worker, which waits at the gate: the object is still there.
    ASSERT_TRUE(wait_for([&] { return microphone->StateNow() == CMicrophone::kExit; }));
    gate.open.store(true);
    // Left waiting, the deletion would hold the program's close for ever; the test then
    // ends with it still waiting.
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the worker took the stop and missed the exit";
}

} // namespace

// One connection of the audio daemon: its request, its codec and encoder, the frames it
// is due and the bytes not yet taken by the client. Driven by the daemon's loop; never
// blocks.
#pragma once

#include "audio_config.h"
#include "audio_encoder.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

using AudioClock = std::chrono::steady_clock;

inline constexpr auto kAudioFirstByteWait = std::chrono::seconds(5);
inline constexpr auto kAudioRequestQuiet = std::chrono::milliseconds(100);
inline constexpr auto kAudioStallLimit = std::chrono::seconds(2);

struct AudioDaemonSettings {
    std::string configPath;
    double toneHz = 1000;
};

class AudioConnection {
public:
    AudioConnection(int fd, int number, AudioClock::time_point now);
    ~AudioConnection();
    AudioConnection(const AudioConnection &) = delete;
    AudioConnection &operator=(const AudioConnection &) = delete;

    int fd() const { return fd_; }
    bool ended() const { return !endReason_.empty(); }
    bool wantsWrite() const { return !out_.empty(); }
    // When the loop must look at the connection again without an event.
    AudioClock::time_point nextDeadline() const;

    // The socket is readable.
    void onReadable(const AudioDaemonSettings &settings, AudioClock::time_point now);
    // The socket is writable, or frames may be due: sends what is due and checks deadlines.
    void onTick(const AudioDaemonSettings &settings, AudioClock::time_point now);
    // The one line that tells what the connection asked for and how it ended.
    std::string summary() const;

private:
    void finishRequest(const AudioDaemonSettings &settings, std::string_view leftover);
    void control(std::string_view text, AudioClock::time_point now);
    void produceDueFrames(AudioClock::time_point now);
    void appendFrame(const std::vector<uint8_t> &unit, uint32_t frameInRun);
    void flush(AudioClock::time_point now);
    void end(std::string reason);

    int fd_;
    int number_;
    AudioClock::time_point acceptedAt_;
    std::string request_;
    bool requestDone_ = false;
    AudioClock::time_point lastByte_{};
    std::optional<AudioCodecChoice> codec_;
    std::unique_ptr<AudioEncoder> encoder_;
    std::unique_ptr<ToneGenerator> tone_;
    std::chrono::microseconds unitDuration_{};
    // The current run between START and STOP: when it began (monotonic and wall clock)
    // and how many units it has sent.
    bool started_ = false;
    AudioClock::time_point runStart_{};
    std::chrono::system_clock::time_point runWallStart_{};
    uint32_t runUnits_ = 0;
    uint32_t sequence_ = 0;
    std::string out_;
    AudioClock::time_point lastRead_{}; // when the client was last seen taking bytes
    int queuedAfterFlush_ = 0;
    std::string endReason_;
};

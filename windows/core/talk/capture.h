// Where talk-back audio comes from: a capture device that hands over blocks of 8 kHz
// 16-bit mono little-endian samples on a thread of its own. The system's recording device
// (wave input) on Windows; a sine tone wherever a real microphone is not wanted (tests).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

inline constexpr int kCaptureRate = 8000;

class CaptureSource {
public:
    // Called on the device's thread with each recorded block; must only copy it away.
    using Sink = std::function<void(const std::uint8_t *data, std::size_t size)>;

    virtual ~CaptureSource() = default;
    // Starts delivering blocks to `sink`; false when there is no device or it cannot start.
    virtual bool Open(Sink sink) = 0;
    // Gives the buffers the device has finished with back to it (between blocks).
    virtual void Recycle() {}
    // Stops delivering; no sink call runs after it returns.
    virtual void Close() = 0;
};

using CaptureFactory = std::function<std::unique_ptr<CaptureSource>()>;

// A continuous sine tone of `frequency` Hz delivered in real time, one block of
// `blockMs` milliseconds at a time.
class SineCapture : public CaptureSource {
public:
    explicit SineCapture(double frequency = 440.0, int amplitude = 8000, int blockMs = 100)
        : frequency_(frequency), amplitude_(amplitude), blockMs_(blockMs)
    {
    }
    ~SineCapture() override { Close(); }
    bool Open(Sink sink) override;
    void Close() override;

private:
    void Run(Sink sink);

    double frequency_;
    int amplitude_;
    int blockMs_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

#if defined(_WIN32)
// The system's default recording device (the wave input mapper): ten 10000-byte buffers.
std::unique_ptr<CaptureSource> make_wave_in_capture();
#endif

#include "capture.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

bool SineCapture::Open(Sink sink)
{
    Close();
    running_.store(true);
    thread_ = std::thread([this, sink = std::move(sink)] { Run(sink); });
    return true;
}

void SineCapture::Close()
{
    running_.store(false);
    if (thread_.joinable())
        thread_.join();
}

void SineCapture::Run(Sink sink)
{
    const std::size_t samples = static_cast<std::size_t>(kCaptureRate) * static_cast<std::size_t>(blockMs_) / 1000;
    std::vector<std::uint8_t> block(samples * 2);
    const double step = 2.0 * std::numbers::pi * frequency_ / kCaptureRate;
    std::uint64_t position = 0;
    // Paced by the clock like a device: block n is handed over when its time has come.
    auto next = std::chrono::steady_clock::now();
    while (running_.load()) {
        for (std::size_t i = 0; i < samples; ++i, ++position) {
            auto sample = static_cast<std::int16_t>(std::lround(amplitude_ * std::sin(step * static_cast<double>(position))));
            auto bits = static_cast<std::uint16_t>(sample);
            block[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
            block[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
        }
        next += std::chrono::milliseconds(blockMs_);
        // Wait for the block's time in short steps, so Close never waits long.
        while (running_.load() && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (running_.load())
            sink(block.data(), block.size());
    }
}

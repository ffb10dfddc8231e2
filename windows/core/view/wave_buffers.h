// The bookkeeping of the wave-out player that needs no sound device: the volume word it
// gives the device, and the pool of ten playback buffers with its free list (the device's
// completion thread returns buffers, the live thread takes them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

// Volume 0..100 as the device's word: the integer part of v × 65535 / 100 taken to 16 bits,
// in both halves (left channel low, right channel high).
std::uint32_t wave_volume_word(int volume);

class WaveBufferPool {
public:
    static constexpr int kBuffers = 10;
    static constexpr std::size_t kBufferBytes = 10000;

    WaveBufferPool(); // every buffer free
    void Reset();     // every buffer free again (a new device)

    // The first free buffer's index, or -1 when all are with the device.
    int Take();
    // A buffer back: played by the device, or never accepted by it.
    void Return(int index);
    bool AllFree();
    std::size_t FreeCount();

    // How a frame of `bytes` is split over buffers: whole buffers, the rest in the last.
    static std::vector<std::size_t> Chunks(std::size_t bytes);

private:
    std::mutex lock_;
    std::deque<int> free_;
};

/*
 * Computes the volume word and keeps a first-in, first-out list of free buffer indices; the mutex
 * guards each access to it, as Take and Return may run on different threads.
 */
#include "wave_buffers.h"

#include <algorithm>

std::uint32_t wave_volume_word(int volume)
{
    // Widened to 64 bits before multiplying. For 50 the result is 32767, or 0x7FFF, and
    // multiplying by 65537 repeats it in both halves.
    const auto word = static_cast<std::uint16_t>(static_cast<std::int64_t>(volume) * 65535 / 100);
    return static_cast<std::uint32_t>(word) * 65537u;
}

WaveBufferPool::WaveBufferPool() { Reset(); }

void WaveBufferPool::Reset()
{
    std::lock_guard<std::mutex> hold(lock_);
    free_.clear();
    for (int i = 0; i < kBuffers; ++i)
        free_.push_back(i);
}

int WaveBufferPool::Take()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (free_.empty())
        return -1;
    int index = free_.front();
    free_.pop_front();
    return index;
}

void WaveBufferPool::Return(int index)
{
    std::lock_guard<std::mutex> hold(lock_);
    // A duplicate entry would let Take hand out one buffer twice.
    if (index >= 0 && index < kBuffers && std::find(free_.begin(), free_.end(), index) == free_.end())
        free_.push_back(index);
}

bool WaveBufferPool::AllFree() { return FreeCount() == kBuffers; }

std::size_t WaveBufferPool::FreeCount()
{
    std::lock_guard<std::mutex> hold(lock_);
    return free_.size();
}

std::vector<std::size_t> WaveBufferPool::Chunks(std::size_t bytes)
{
    std::vector<std::size_t> chunks;
    // Strictly greater, so exactly 10000 bytes stay one chunk.
    for (; bytes > kBufferBytes; bytes -= kBufferBytes)
        chunks.push_back(kBufferBytes);
    if (bytes > 0)
        chunks.push_back(bytes);
    return chunks;
}

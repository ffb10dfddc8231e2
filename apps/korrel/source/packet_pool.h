// Reused payload buffers of one media source: a frame is read into a buffer the pool
// hands out and given back once the ring holds its copy, so the steady stream of frames
// costs no allocation. A buffer grows to the largest frame it has carried; a few idle
// buffers are kept, any beyond that are freed when given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class PacketPool {
public:
    explicit PacketPool(std::size_t keep_idle = 2) : keep_idle_(keep_idle) {}
    PacketPool(const PacketPool &) = delete;
    PacketPool &operator=(const PacketPool &) = delete;

    // A buffer of at least `size` bytes (size > 0); nullptr when memory cannot be had.
    uint8_t *acquire(uint32_t size);
    // Gives a buffer from acquire back (nullptr and unknown pointers are ignored).
    void release(uint8_t *bytes);

    // Buffers held, lent out or idle (tests).
    std::size_t held() const { return buffers_.size(); }

private:
    struct Buffer {
        std::unique_ptr<uint8_t[]> bytes;
        uint32_t capacity = 0;
        bool lent = false;
    };
    std::vector<Buffer> buffers_;
    std::size_t keep_idle_;
};

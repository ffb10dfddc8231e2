#include "packet_pool.h"

#include <algorithm>
#include <new>

namespace {

// Growth in whole steps, so that a stream of slowly growing frames does not reallocate
// for each of them.
constexpr uint32_t kGrain = 64 * 1024;

uint32_t rounded(uint32_t size)
{
    uint64_t grains = (static_cast<uint64_t>(size) + kGrain - 1) / kGrain;
    return static_cast<uint32_t>(std::min<uint64_t>(grains * kGrain, UINT32_MAX));
}

} // namespace

uint8_t *PacketPool::acquire(uint32_t size)
{
    if (size == 0)
        return nullptr;
    Buffer *fit = nullptr;  // the smallest idle buffer that holds `size`
    Buffer *idle = nullptr; // else the largest idle buffer, to grow (small ones stay small)
    for (Buffer &b : buffers_) {
        if (b.lent)
            continue;
        if (b.capacity >= size && (!fit || b.capacity < fit->capacity))
            fit = &b;
        if (!idle || b.capacity > idle->capacity)
            idle = &b;
    }
    if (!fit) {
        uint32_t capacity = rounded(size);
        std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[capacity]);
        if (!bytes)
            return nullptr;
        if (!idle) {
            buffers_.emplace_back();
            idle = &buffers_.back();
        }
        idle->bytes = std::move(bytes);
        idle->capacity = capacity;
        fit = idle;
    }
    fit->lent = true;
    return fit->bytes.get();
}

void PacketPool::release(uint8_t *bytes)
{
    if (!bytes)
        return;
    auto it = std::find_if(buffers_.begin(), buffers_.end(), [&](const Buffer &b) { return b.bytes.get() == bytes; });
    if (it == buffers_.end())
        return;
    it->lent = false;
    std::size_t idle = std::count_if(buffers_.begin(), buffers_.end(), [](const Buffer &b) { return !b.lent; });
    if (idle > keep_idle_)
        buffers_.erase(it);
}

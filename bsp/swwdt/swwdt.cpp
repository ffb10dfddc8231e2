/*
 * Keeps a fixed table of watched objects in which an identifier is simply the slot's index.
 * Nothing runs in the background: lateness is worked out when swwdt_watching or swwdt_dump asks,
 * by comparing each slot's last report with the clock. One mutex covers every access to the table.
 */
#include "swwdt.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr int kMaxObjects = 32;
constexpr std::size_t kNameMax = 32;

struct WatchedObject {
    bool used = false;
    char name[kNameMax] = {};
    int64_t timeout_ms = 0;
    int64_t last_alive_ms = 0;
};

int64_t system_now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::mutex g_lock;
std::array<WatchedObject, kMaxObjects> g_objects;
// Atomic because swwdt_set_clock replaces it without taking g_lock.
std::atomic<int64_t (*)()> g_clock{system_now_ms};

int64_t now_ms() { return g_clock.load()(); }

// Call with g_lock held; the range test must come before the index.
bool valid(int id) { return id >= 0 && id < kMaxObjects && g_objects[id].used; }

bool silent_too_long(const WatchedObject &o, int64_t now)
{
    // Strictly greater: with a 600 s time-out, 600,000 ms of silence is still in time and 600,001
    // is late.
    return o.used && now - o.last_alive_ms > o.timeout_ms;
}

} // namespace

extern "C" {

int swwdt_register(const char *name, int timeout_seconds)
{
    if (!name || timeout_seconds < 1)
        return -1;
    std::lock_guard lock(g_lock);
    // The lowest free slot wins, so an identifier is given out again after swwdt_unregister. Names
    // are not compared; registering one twice takes two slots.
    for (int id = 0; id < kMaxObjects; ++id) {
        WatchedObject &o = g_objects[id];
        if (o.used)
            continue;
        o = WatchedObject{};
        o.used = true;
        // Longer names are cut to 31 characters plus the NUL.
        std::snprintf(o.name, sizeof o.name, "%s", name);
        // Widened before multiplying, since a large number of seconds would overflow int.
        o.timeout_ms = int64_t(timeout_seconds) * 1000;
        o.last_alive_ms = now_ms();
        return id;
    }
    return -1;
}

int swwdt_alive(int id)
{
    std::lock_guard lock(g_lock);
    if (!valid(id))
        return -1;
    g_objects[id].last_alive_ms = now_ms();
    return 0;
}

int swwdt_watching()
{
    std::lock_guard lock(g_lock);
    int64_t now = now_ms();
    int count = 0;
    for (const WatchedObject &o : g_objects)
        count += silent_too_long(o, now) ? 1 : 0;
    return count;
}

void swwdt_dump()
{
    std::lock_guard lock(g_lock);
    int64_t now = now_ms();
    std::fprintf(stderr, "swwdt: %-3s %-24s %8s %8s %s\n", "id", "name", "timeout", "silent", "state");
    for (int id = 0; id < kMaxObjects; ++id) {
        const WatchedObject &o = g_objects[id];
        if (!o.used)
            continue;
        // Seconds are rounded down but the state uses milliseconds, so 600,500 ms against 600 s
        // prints 600, 600 and TIMEOUT.
        std::fprintf(stderr, "swwdt: %-3d %-24s %8lld %8lld %s\n", id, o.name,
                     static_cast<long long>(o.timeout_ms / 1000),
                     static_cast<long long>((now - o.last_alive_ms) / 1000),
                     silent_too_long(o, now) ? "TIMEOUT" : "ok");
    }
}

int swwdt_unregister(int id)
{
    std::lock_guard lock(g_lock);
    if (!valid(id))
        return -1;
    g_objects[id] = WatchedObject{};
    return 0;
}

void swwdt_set_clock(int64_t (*clock)())
{
    g_clock.store(clock ? clock : system_now_ms);
}
}

// An event a thread can wait for: manual reset (stays set until Reset) or automatic
// reset (one waiter takes it).
#pragma once

#include <cstdint>
#include <memory>

namespace vexa {

class Event {
public:
    explicit Event(bool manual_reset);
    ~Event();
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    void Set();
    void Reset();
    bool Wait(std::uint32_t milliseconds); // true when set within the time

    struct Native;

private:
    std::unique_ptr<Native> native_;
};

} // namespace vexa

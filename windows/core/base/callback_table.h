// The seven callback slots of one SDK handle. Each slot has its own recursive lock; a
// callback runs under its slot's lock, so setting or clearing that slot from another
// thread waits for a running callback, while the callback itself may set its own slot.
#pragma once

#include "recursive_lock.h"
#include "VexaSDK.h"

#include <array>
#include <mutex>

class CallbackTable {
public:
    // Types outside 0..6 are ignored.
    void Set(int type, void *function, void *user);
    void Reset(int type);
    void ResetAll(); // slot order 0, 1, 2, 3, 5, 4, 6

    // Calls the slot's function, when set, with `arguments` and the slot's user value,
    // under the slot's lock. `Function` is the slot's callback type.
    template <typename Function, typename... Arguments>
    void Invoke(int type, Arguments... arguments)
    {
        Slot &slot = slots_[static_cast<std::size_t>(type)];
        std::lock_guard<vexa::RecursiveLock> hold(slot.lock);
        if (slot.function != nullptr)
            reinterpret_cast<Function>(slot.function)(arguments..., slot.user);
    }

    void Status(int code) { Invoke<SDK_StatusCallback>(SDK_CB_STATUS, code); }
    void Event(int event, const void *detail) { Invoke<SDK_EventCallback>(SDK_CB_EVENT, event, detail); }
    void Record(int kind, const void *data) { Invoke<SDK_RecordCallback>(SDK_CB_RECORD, kind, data); }
    void MediaInfo(SDK_VideoInfo video, SDK_AudioInfo audio, const char *config)
    {
        Invoke<SDK_MediaInfoCallback>(SDK_CB_MEDIA_INFO, video, audio, config);
    }

private:
    static bool valid(int type) { return type >= 0 && type < SDK_CALLBACK_SLOTS; }

    struct Slot {
        vexa::RecursiveLock lock;
        void *function = nullptr;
        void *user = nullptr;
    };
    std::array<Slot, SDK_CALLBACK_SLOTS> slots_;
};

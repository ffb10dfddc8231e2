// The library's init counter and its list of live handles.
//
// A handle is an id (never 0, below 0x80000000, never given out twice), so a deleted or
// forged handle never reaches an object. A lookup holds a counted reference; Delete and
// the last Exit unlink handles under the lock and destroy them outside it once no export
// still uses them, so destroying one handle (its workers may take seconds to end) never
// holds up the others. The lock lives as long as the registry: Init and Exit racing each
// other never meet a deleted lock.
#pragma once

#include "VexaSDK.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

template <typename Object>
class HandleRegistry {
    struct Entry {
        std::unique_ptr<Object> object;
        int users = 0;
    };

public:
    // An export's use of a handle: the object stays alive while the reference lives.
    class Ref {
    public:
        Ref() = default;
        Ref(HandleRegistry *registry, Entry *entry) : registry_(registry), entry_(entry) {}
        Ref(Ref &&other) noexcept : registry_(other.registry_), entry_(other.entry_) { other.entry_ = nullptr; }
        Ref &operator=(Ref &&) = delete;
        ~Ref()
        {
            if (entry_ != nullptr)
                registry_->release(entry_);
        }
        explicit operator bool() const { return entry_ != nullptr; }
        Object &operator*() const { return *entry_->object; }
        Object *operator->() const { return entry_->object.get(); }

    private:
        HandleRegistry *registry_ = nullptr;
        Entry *entry_ = nullptr;
    };

    static constexpr std::uint32_t kFirstId = 1;
    static constexpr std::uint32_t kIdLimit = 0x80000000u;

    void Init()
    {
        std::lock_guard<std::mutex> hold(lock_);
        counter_.fetch_add(1);
    }

    // An Exit without a matching Init is ignored (false). The last one destroys every live
    // handle. true when it matched an Init.
    bool Exit()
    {
        std::vector<std::unique_ptr<Entry>> gone;
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (counter_.load() <= 0)
                return false;
            if (counter_.fetch_sub(1) != 1)
                return true;
            for (auto &[id, entry] : live_)
                gone.push_back(std::move(entry));
            live_.clear();
            for (auto &entry : gone)
                released_.wait(hold, [&] { return entry->users == 0; });
        }
        gone.clear(); // destroyed in creation order, outside the lock
        return true;
    }

    bool Initialised() const { return counter_.load() > 0; }

    // Builds an object with `make` and lists it. SDK_ERR_NOT_INIT (as a handle) before Init;
    // 0 when ids are used up.
    SDK_HANDLE New(const std::function<std::unique_ptr<Object>()> &make)
    {
        if (!Initialised())
            return static_cast<SDK_HANDLE>(SDK_ERR_NOT_INIT);
        auto entry = std::make_unique<Entry>();
        entry->object = make();
        SDK_HANDLE id = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!Initialised())
                id = static_cast<SDK_HANDLE>(SDK_ERR_NOT_INIT); // the last Exit came in between
            else if (next_id_ < kIdLimit)
                live_.emplace(id = next_id_++, std::move(entry));
        }
        return id; // an object that was not listed is destroyed here, outside the lock
    }

    // Unknown handles change nothing. Returns once the object is destroyed.
    void Delete(SDK_HANDLE handle)
    {
        std::unique_ptr<Entry> gone;
        {
            std::unique_lock<std::mutex> hold(lock_);
            auto found = live_.find(handle);
            if (found == live_.end())
                return;
            gone = std::move(found->second);
            live_.erase(found);
            released_.wait(hold, [&] { return gone->users == 0; });
        }
    }

    Ref Find(SDK_HANDLE handle)
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = live_.find(handle);
        if (found == live_.end())
            return Ref();
        ++found->second->users;
        return Ref(this, found->second.get());
    }

    std::size_t Count()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return live_.size();
    }

private:
    void release(Entry *entry)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (--entry->users == 0)
            released_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable released_;
    std::atomic<int> counter_{0};
    std::uint32_t next_id_ = kFirstId;
    std::map<SDK_HANDLE, std::unique_ptr<Entry>> live_; // ids grow: map order is creation order
};

// Locks, events and threads on POSIX threads.
#include "event.h"
#include "recursive_lock.h"
#include "thread.h"

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <pthread.h>

namespace vexa {

static_assert(sizeof(pthread_mutex_t) <= 64, "the lock record must fit RecursiveLock's storage");

// The cast relies on the header's alignas(16) and on the size check above; the constructor must
// have initialised the bytes before any other use.
static pthread_mutex_t *as_mutex(unsigned char *storage) { return reinterpret_cast<pthread_mutex_t *>(storage); }

RecursiveLock::RecursiveLock()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // With the recursive type the holder may lock again, but must unlock as often as it locked
    // before another thread can enter.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(as_mutex(native_), &attributes);
    pthread_mutexattr_destroy(&attributes);
}
RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(as_mutex(native_)); }
void RecursiveLock::lock() { pthread_mutex_lock(as_mutex(native_)); }
void RecursiveLock::unlock() { pthread_mutex_unlock(as_mutex(native_)); }

struct Event::Native {
    explicit Native(bool manual_reset) : manual(manual_reset) {}
    bool manual;
    bool set = false;
    std::mutex mutex;
    std::condition_variable changed;
};

Event::Event(bool manual_reset) : native_(new Native(manual_reset)) {}
Event::~Event() = default;

void Event::Set()
{
    std::lock_guard<std::mutex> lock(native_->mutex);
    native_->set = true;
    // A manual event stays set, so every waiter may pass. An automatic one is used up by the first
    // waiter through, so waking more would be pointless. Two Sets before a Wait count as one.
    if (native_->manual)
        native_->changed.notify_all();
    else
        native_->changed.notify_one();
}

void Event::Reset()
{
    std::lock_guard<std::mutex> lock(native_->mutex);
    native_->set = false;
}

bool Event::Wait(std::uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock(native_->mutex);
    // The predicate is tested before sleeping and after each wake-up, so an earlier Set is not
    // missed and a spurious wake-up does not end the wait. 0 milliseconds only polls.
    if (!native_->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return native_->set; }))
        return false;
    // Cleared under the same lock that saw it set, so one Set lets one waiter through.
    if (!native_->manual)
        native_->set = false;
    return true;
}

struct WorkerThread::Native {
    pthread_t thread{};
    bool started = false;
    bool joined = false;
    std::function<void()> body;
    // Manual reset, so the end of the thread stays visible however often it is waited for.
    Event ended{true};
};

WorkerThread::WorkerThread() : native_(new Native) {}

WorkerThread::~WorkerThread()
{
    if (native_->started && !native_->joined)
        pthread_join(native_->thread, nullptr);
}

bool WorkerThread::Start(std::function<void()> body)
{
    if (native_->started)
        return false;
    // Stored before the thread exists, because the new thread reads it from the record at once.
    native_->body = std::move(body);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    auto entry = [](void *argument) -> void * {
        auto *native = static_cast<Native *>(argument);
        native->body();
        native->ended.Set();
        return nullptr;
    };
    native_->started = pthread_create(&native_->thread, &attributes, entry, native_.get()) == 0;
    pthread_attr_destroy(&attributes);
    return native_->started;
}

bool WorkerThread::Wait(std::uint32_t milliseconds)
{
    if (!native_->started || native_->joined)
        return true;
    if (!native_->ended.Wait(milliseconds))
        return false;
    // The join follows the event because pthread_join has no time limit. By now the body has
    // returned, so it is short, and it ensures the thread has left the record.
    pthread_join(native_->thread, nullptr);
    native_->joined = true;
    return true;
}

void WorkerThread::Terminate()
{
    // POSIX has no safe way to end another thread: leave it running on its own.
    if (native_->started && !native_->joined) {
        pthread_detach(native_->thread);
        native_->joined = true;
        native_.release(); // the detached thread still uses its record
        // The fresh record has started == false: Wait returns true, the destructor does not block,
        // and Start can be used again.
        native_.reset(new Native);
    }
}

} // namespace vexa

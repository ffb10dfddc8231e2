// A worker thread with a 128 KiB stack reservation, as every SDK worker has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vexa {

inline constexpr std::size_t kWorkerStackBytes = 0x20000;

class WorkerThread {
public:
    WorkerThread();
    ~WorkerThread(); // waits for a running thread without limit; call Wait first to bound it
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    bool Start(std::function<void()> body);
    // true once the thread has ended (or none was started); false after `milliseconds`.
    bool Wait(std::uint32_t milliseconds);
    // Ends a thread that did not end in time (exit code -100 on Windows); elsewhere the
    // thread is left to run on its own.
    void Terminate();

    struct Native;

private:
    std::unique_ptr<Native> native_;
};

} // namespace vexa

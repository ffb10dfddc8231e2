// Locks, events and threads on the Windows kernel services.
#include "event.h"
#include "recursive_lock.h"
#include "thread.h"

#include <windows.h>

#include <process.h>

namespace vexa {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "the lock record must fit RecursiveLock's storage");

// The cast relies on the header's alignas(16) and on the size check above.
static CRITICAL_SECTION *as_section(unsigned char *storage) { return reinterpret_cast<CRITICAL_SECTION *>(storage); }

RecursiveLock::RecursiveLock() { InitializeCriticalSection(as_section(native_)); }
RecursiveLock::~RecursiveLock() { DeleteCriticalSection(as_section(native_)); }
// A critical section counts the entries of its owner, so each lock needs its own unlock.
void RecursiveLock::lock() { EnterCriticalSection(as_section(native_)); }
void RecursiveLock::unlock() { LeaveCriticalSection(as_section(native_)); }

struct Event::Native {
    HANDLE event;
};

// The FALSE is the initial state: the event starts unset, whichever kind it is.
Event::Event(bool manual_reset) : native_(new Native{CreateEventA(nullptr, manual_reset, FALSE, nullptr)}) {}
Event::~Event() { CloseHandle(native_->event); }
void Event::Set() { SetEvent(native_->event); }
void Event::Reset() { ResetEvent(native_->event); }
// For an automatic event a successful wait also resets it. A time-out and a failed wait both give
// false; 0xFFFFFFFF is INFINITE and waits without limit.
bool Event::Wait(std::uint32_t milliseconds) { return WaitForSingleObject(native_->event, milliseconds) == WAIT_OBJECT_0; }

// A null thread means that nothing is running or that the end was already collected; the other
// methods decide by this alone.
struct WorkerThread::Native {
    HANDLE thread = nullptr;
    std::function<void()> body;

    static unsigned __stdcall Entry(void *argument)
    {
        static_cast<Native *>(argument)->body();
        return 0;
    }
};

WorkerThread::WorkerThread() : native_(new Native) {}

WorkerThread::~WorkerThread()
{
    if (native_->thread != nullptr) {
        // The thread runs body from this record, so the record must outlive it; closing the handle
        // alone would not stop the thread.
        WaitForSingleObject(native_->thread, INFINITE);
        CloseHandle(native_->thread);
    }
}

bool WorkerThread::Start(std::function<void()> body)
{
    if (native_->thread != nullptr)
        return false;
    native_->body = std::move(body);
    // _beginthreadex keeps the C runtime's per-thread state right; the stack size is a
    // reservation, not a commitment.
    native_->thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, kWorkerStackBytes, Native::Entry, native_.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    // _beginthreadex returns 0 on failure, which the cast turns into null, so Start can be tried
    // again.
    return native_->thread != nullptr;
}

bool WorkerThread::Wait(std::uint32_t milliseconds)
{
    if (native_->thread == nullptr)
        return true;
    if (WaitForSingleObject(native_->thread, milliseconds) != WAIT_OBJECT_0)
        return false;
    CloseHandle(native_->thread);
    // Null marks the thread as collected: a further Wait returns true at once, and Start may
    // launch a new body.
    native_->thread = nullptr;
    return true;
}

void WorkerThread::Terminate()
{
    if (native_->thread == nullptr)
        return;
    // As an exit code, -100 reads back as the unsigned value 4294967196.
    TerminateThread(native_->thread, static_cast<DWORD>(-100));
    CloseHandle(native_->thread);
    native_->thread = nullptr;
}

} // namespace vexa

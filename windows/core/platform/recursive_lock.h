// A lock that its holder may take again (a critical section on Windows, a recursive
// mutex elsewhere). Meets the standard Lockable requirements, so std::lock_guard works.
#pragma once

#include <cstddef>

namespace vexa {

class RecursiveLock {
public:
    RecursiveLock();
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock &) = delete;
    RecursiveLock &operator=(const RecursiveLock &) = delete;

    void lock();
    void unlock();

private:
    alignas(16) unsigned char native_[64]; // the system's lock record, checked in the source
};

} // namespace vexa

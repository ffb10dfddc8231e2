// The camera a CGI worker (talk-back, event listener) connects to: written by the
// application's thread with a start or reconnect, copied by the worker's thread before
// each attempt, so the worker never reads a half-written record.
#pragma once

#include "cgi_http.h"
#include "recursive_lock.h"

#include <mutex>

class WorkerTarget {
public:
    void Set(const CgiRequest &target)
    {
        std::lock_guard<vexa::RecursiveLock> hold(lock_);
        target_ = target;
    }
    CgiRequest Get()
    {
        std::lock_guard<vexa::RecursiveLock> hold(lock_);
        return target_;
    }

private:
    vexa::RecursiveLock lock_;
    CgiRequest target_;
};

// Call journal and fault injection.
#include "internal.h"
#include "mpp_journal.h"

#include <atomic>
#include <mutex>
#include <string>

namespace mpp {
namespace {

// Logs calls as text and makes chosen calls fail on demand. enter appends a call's name and
// arguments while recording is on, then returns the code of a fault that has come due, or nothing.
// The functions in the journal namespace control both from outside, and all of them share one
// Journal guarded by its mutex.
struct Fault {
    std::string call;
    int remaining; // calls to let through before the failing one
    int32_t code;
};

struct Journal {
    std::mutex mutex;
    std::atomic<bool> active{false}; // journal on or a fault armed: the fast path skips the lock
    bool recording = false;
    std::vector<std::string> entries;
    std::vector<Fault> faults;
};

Journal &journal_state() {
    static Journal state;
    return state;
}

// Call with the mutex held after a change to recording or faults; a stale flag would make enter
// skip its work.
void refresh_active(Journal &j) { j.active = j.recording || !j.faults.empty(); }

} // namespace

namespace internal {

std::optional<int32_t> enter(const char *name, std::initializer_list<long long> args) {
    Journal &j = journal_state();
    if (!j.active.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(j.mutex);
    if (j.recording) {
        std::string entry = name;
        entry += '(';
        bool first = true;
        for (long long a : args) {
            if (!first) entry += ',';
            entry += std::to_string(a);
            first = false;
        }
        entry += ')';
        j.entries.push_back(std::move(entry));
    }
    for (auto it = j.faults.begin(); it != j.faults.end(); ++it) {
        if (it->call != name) continue;
        // Counts down only on calls of the same name; a fault at zero fires once and is then
        // removed.
        if (it->remaining-- > 0) continue;
        int32_t code = it->code;
        j.faults.erase(it);
        refresh_active(j);
        return code;
    }
    return std::nullopt;
}

} // namespace internal

namespace journal {

void enable(bool on) {
    Journal &j = journal_state();
    std::lock_guard lock(j.mutex);
    j.recording = on;
    refresh_active(j);
}

std::vector<std::string> entries() {
    Journal &j = journal_state();
    std::lock_guard lock(j.mutex);
    return j.entries;
}

void clear() {
    Journal &j = journal_state();
    std::lock_guard lock(j.mutex);
    j.entries.clear();
}

void fail_call(std::string_view call, int nth, int32_t code) {
    Journal &j = journal_state();
    std::lock_guard lock(j.mutex);
    // With nth 3, two matching calls pass and the third fails; 1 or less fails the next one.
    j.faults.push_back(Fault{std::string(call), nth > 1 ? nth - 1 : 0, code});
    refresh_active(j);
}

void clear_faults() {
    Journal &j = journal_state();
    std::lock_guard lock(j.mutex);
    j.faults.clear();
    refresh_active(j);
}

} // namespace journal
} // namespace mpp

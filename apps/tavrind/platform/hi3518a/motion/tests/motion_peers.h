// The peers of motion detection in the tests: a client of the motion command socket
// that speaks its binary commands, and an event daemon that keeps every text it gets.
#pragma once

#include "motion_report.h"
#include "unique_fd.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace motion_test {

struct Window {
    int32_t channel = 0, window = 0, enabled = 1;
    int32_t left = 0, right = 10000, top = 0, bottom = 10000;
    int32_t sensitivity = 50, threshold = 10, interval = 1;
};

// The 64 bytes of "Motion_update" for a window.
std::vector<uint8_t> update_bytes(const Window &w);
// The 32 bytes of "Motion_istrigger".
std::vector<uint8_t> trigger_bytes(int32_t channel, int32_t window);

class MotionClient {
public:
    // Connects to the motion command socket at `path` (valid() tells whether it did).
    explicit MotionClient(const std::string &path);
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    bool send_bytes(const std::vector<uint8_t> &bytes) const;
    bool update(const Window &w) const { return send_bytes(update_bytes(w)); }
    // The reply to "Motion_istrigger"; -2 when none came within the wait.
    int32_t is_trigger(int32_t channel, int32_t window, int timeout_ms = 10000) const;

private:
    UniqueFd fd_;
};

// Listens on `path` and keeps every message (the bytes of one connection) in order.
class EventListener {
public:
    explicit EventListener(const std::string &path);
    ~EventListener();
    bool valid() const { return listen_.valid(); }
    std::vector<std::string> messages() const;
    // The messages cut at their first NUL.
    std::vector<std::string> texts() const;

private:
    UniqueFd listen_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread thread_;
};

// The levels and states in the segment (key 15), read as any reader on the camera
// would: attached read-only. Nothing before the first evaluation.
std::optional<MotionStatusShm> read_segment();

inline constexpr const char *kOnText = "EVENT: EVT_TRIGGER_OP  Type=M0_1:/";
inline constexpr const char *kOffText = "EVENT: EVT_TRIGGER_OP  Type=M0_1:\\";

} // namespace motion_test

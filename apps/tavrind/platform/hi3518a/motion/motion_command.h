// Binary commands of the motion command socket: a 24-byte head (20-byte name, 32-bit
// little-endian payload size) and the payload. A client keeps its connection and sends
// any number of commands, so its bytes are assembled into commands as they arrive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr std::size_t kMotionHeadSize = 24;
inline constexpr std::size_t kMotionNameSize = 20;
inline constexpr std::size_t kMotionPayloadMax = 48;  // what is kept of a payload
inline constexpr std::size_t kMotionUpdateSize = 40;  // "Motion_update"
inline constexpr std::size_t kMotionTriggerSize = 8;  // "Motion_istrigger"

enum class MotionCommandKind { Unknown, Update, IsTrigger };

struct MotionCommand {
    MotionCommandKind kind = MotionCommandKind::Unknown;
    char name[kMotionNameSize + 1] = {}; // always terminated
    int32_t size = 0;                     // as sent
    std::array<uint8_t, kMotionPayloadMax> payload{};
    std::size_t kept = 0;                 // payload bytes held: min(size, 48)
};

struct MotionUpdate {
    int32_t channel, window, enabled;
    int32_t left, right, top, bottom; // 0..10000 of the detection picture
    int32_t sensitivity;              // 0..100
    int32_t threshold;                // percent of the window's blocks
    int32_t interval;                 // seconds between two "on" reports
};

// The command a name stands for: compared without regard to case, within its 20 bytes.
MotionCommandKind motion_command_kind(std::span<const uint8_t, kMotionNameSize> name);
// The update and trigger payloads; false when fewer bytes than the record were sent.
bool motion_parse_update(const MotionCommand &command, MotionUpdate *out);
bool motion_parse_trigger(const MotionCommand &command, int32_t *channel, int32_t *window);

// Assembles one client's bytes into commands: a payload is read to its announced size,
// bytes beyond 48 are dropped, a size of 0 or below ends the command at its head.
class MotionCommandReader {
public:
    // Takes the bytes that arrived and appends every command they complete.
    void take(std::span<const uint8_t> bytes, std::vector<MotionCommand> &done);
    // A command has begun and is not complete.
    bool partial() const { return head_got_ > 0; }
    // Forgets a begun command (its sender fell silent).
    void drop_partial();

private:
    void finish_head();

    uint8_t head_[kMotionHeadSize] = {};
    std::size_t head_got_ = 0;  // 24 once the head is complete
    std::size_t payload_left_ = 0;
    MotionCommand current_;
};

/*
 * Rebuilds commands from a byte stream whose chunks need not match them, then reads the kept
 * payload as little-endian integers. take fills the head, finish_head derives the payload length
 * from it, and later bytes are counted off until the command is appended to done. The parse
 * functions must check the kept length first, since s32 itself checks nothing.
 */
#include "motion_command.h"

#include "byte_order.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace {

bool same_name(std::span<const uint8_t, kMotionNameSize> name, std::string_view expected)
{
    // The name need not end inside its 20 bytes: compare only within them.
    const auto end = std::find(name.begin(), name.end(), uint8_t{0});
    const std::size_t length = static_cast<std::size_t>(end - name.begin());
    if (length != expected.size())
        return false;
    // The cast matters: tolower is undefined for a negative char other than EOF.
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(name[i]) != std::tolower(static_cast<unsigned char>(expected[i])))
            return false;
    return true;
}

int32_t s32(const MotionCommand &command, std::size_t offset)
{
    return static_cast<int32_t>(load_le32(command.payload.data() + offset));
}

} // namespace

MotionCommandKind motion_command_kind(std::span<const uint8_t, kMotionNameSize> name)
{
    if (same_name(name, "Motion_update"))
        return MotionCommandKind::Update;
    if (same_name(name, "Motion_istrigger"))
        return MotionCommandKind::IsTrigger;
    return MotionCommandKind::Unknown;
}

bool motion_parse_update(const MotionCommand &command, MotionUpdate *out)
{
    // kept is capped at 48, so a longer payload passes too and its bytes from 40 on are ignored.
    if (command.kept < kMotionUpdateSize)
        return false;
    *out = MotionUpdate{s32(command, 0),  s32(command, 4),  s32(command, 8),  s32(command, 12), s32(command, 16),
                        s32(command, 20), s32(command, 24), s32(command, 28), s32(command, 32), s32(command, 36)};
    return true;
}

bool motion_parse_trigger(const MotionCommand &command, int32_t *channel, int32_t *window)
{
    if (command.kept < kMotionTriggerSize)
        return false;
    *channel = s32(command, 0);
    *window = s32(command, 4);
    return true;
}

void MotionCommandReader::finish_head()
{
    // Starting from a cleared command sets kept back to 0 and leaves the name's 21st byte NUL.
    current_ = MotionCommand{};
    current_.kind = motion_command_kind(std::span<const uint8_t, kMotionNameSize>(head_, kMotionNameSize));
    std::memcpy(current_.name, head_, kMotionNameSize);
    current_.size = static_cast<int32_t>(load_le32(head_ + kMotionNameSize));
    payload_left_ = current_.size > 0 ? static_cast<std::size_t>(current_.size) : 0;
}

void MotionCommandReader::take(std::span<const uint8_t> bytes, std::vector<MotionCommand> &done)
{
    while (!bytes.empty()) {
        if (head_got_ < kMotionHeadSize) {
            const std::size_t n = std::min(kMotionHeadSize - head_got_, bytes.size());
            std::memcpy(head_ + head_got_, bytes.data(), n);
            head_got_ += n;
            bytes = bytes.subspan(n);
            if (head_got_ < kMotionHeadSize)
                return;
            finish_head();
        } else {
            const std::size_t n = std::min(payload_left_, bytes.size());
            // When a size of 60 arrives as 50 and 10 bytes, the first piece keeps 48 and the
            // second none, yet both are counted off payload_left_. Otherwise the 12 surplus bytes
            // would be taken for the next head.
            const std::size_t keep = std::min(n, kMotionPayloadMax - current_.kept);
            std::memcpy(current_.payload.data() + current_.kept, bytes.data(), keep);
            current_.kept += keep;
            payload_left_ -= n;
            bytes = bytes.subspan(n);
        }
        if (head_got_ == kMotionHeadSize && payload_left_ == 0) { // a size of 0 ends at the head
            done.push_back(current_);
            head_got_ = 0;
        }
    }
}

void MotionCommandReader::drop_partial()
{
    // current_ needs no clearing here, as finish_head resets it.
    head_got_ = 0;
    payload_left_ = 0;
}

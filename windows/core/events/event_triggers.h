// The camera's trigger lines ("M1_0:/" motion window 1 on, "I2:\" alarm input 2 off), the
// last known state of every motion window and alarm input, and the rules that turn a
// trigger into an event recording. Pure, so tables and a fuzzer can drive them.
#pragma once

#include "VexaSDK.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

inline constexpr int kEventMotion = 2;
inline constexpr int kEventInput = 4;
inline constexpr int kMotionNumbers = 16;
inline constexpr int kInputNumbers = 224;

struct Trigger {
    int type = 0;   // kEventMotion or kEventInput
    int number = 0; // motion window or input number
    bool on = false;
};

// One line without its line end. Nothing for other forms and for numbers outside the
// state tables (motion 0..15, input 0..223).
std::optional<Trigger> parse_trigger_line(std::string_view line);

class TriggerStates {
public:
    TriggerStates() { Reset(); }
    void Reset();
    // Stores the trigger's state; true when it turned on from a known off state (a trigger
    // not seen before, or already on, does not count).
    bool Apply(const Trigger &trigger);

private:
    std::array<int, kMotionNumbers> motion_{};
    std::array<int, kInputNumbers> input_{};
};

// The triggers of a received block that turned on, in order. Lines end with CR LF; the
// last may end without it (a line cut by the block's end is read in its cut form).
std::vector<SDK_EventInfo> parse_event_block(std::string_view block, TriggerStates &states);

struct EventRecordRule {
    int type;
    int number;    // -1: any
    int subNumber; // -1: any
};

class EventRules {
public:
    // Adds the rule when enabled and not present, removes it when disabled and present.
    void Set(int type, int enable, int number, int subNumber);
    void Clear() { rules_.clear(); }
    bool Matches(const SDK_EventInfo &event) const;
    std::size_t Size() const { return rules_.size(); }

private:
    std::vector<EventRecordRule> rules_;
};

// The state shared by the platform control's modules: the desired and the displayed LED
// state records and the flags of the threads. The records are read and written under
// g_control.mutex; the single-word flags are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

// Words of an LED state record.
enum LedWord {
    kPwr = 0,
    kWeb = 1,
    kLoginTime = 2,
    kSdSend = 3,      // 0 writing, 1 idle
    kSdState = 4,     // 0 present, 1 absent, -1 and -2 faults
    kNetMode = 5,     // 0 off, 1 eth0, 2 ra0, 3 eth0 or ra0, 4 eth0 and ra0
    kEth0State = 6,
    kEth0Send = 7,
    kRa0State = 8,
    kRa0Send = 9,
    kLedMode = 10,    // 0 normal, 1 all on with the lamp, 2 all off with the lamp, 3 all off
    kDns = 11,
    kCamBase = 12,    // 12 + 3k plug, 13 + 3k send, 14 + 3k event, k = 0..3
};
inline constexpr int kLedStateWords = 24;
inline constexpr int kCameras = 4;
using LedState = std::array<int32_t, kLedStateWords>;

// LED operations of the LED server.
enum LedOperation { kLedOff = 0, kLedBlink = 1, kLedOn = 2, kLedSdWriting = 3 };

enum DayNight { kUnknown = 0, kDay = 1, kNight = 2 };

struct ControlState {
    std::mutex mutex;
    LedState desired{};
    LedState displayed{};
    std::atomic<bool> burn_in_started{false};
    std::atomic<bool> burn_in_stop{true};
    std::atomic<int> ir_pwm_enable{0};
    std::atomic<bool> net_led_done{false};
    std::atomic<int> day_night{kUnknown};
    std::atomic<int> ir_duty{-1}; // -1: not read yet; otherwise IR level x 10
};

extern ControlState g_control;

LedState led_start_values();
void led_send(int operation, int led);
// The network LED set-up by the desired network control mode (may wait for the GPIO
// daemon for about 11 s).
void control_net_led_init();
// Reads the network LED control mode into both records, then sets the network LEDs up.
void control_led_mode_init();
// Starts the LED state thread, or the burn-in thread once.
void control_start_led_state_thread();
void control_start_burn_in();
// Day ('/') or night.
void control_day_night(bool day);
// Waits, for the platform's fixed pauses.
void control_sleep_ms(int ms);

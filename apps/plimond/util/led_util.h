// LED commands to the daemon's own LED server ("/tmp/led.sck"): one 8-byte command, in
// the processor's byte order, per connection of the framed IPC.
#pragma once

#include <cstdint>

struct LedCommand {
    uint32_t operation; // 0 off, 1 blinking (sending), 2 on, 3 SD writing pattern, 4 unused
    uint32_t led;       // 0 to 5
};
static_assert(sizeof(LedCommand) == 8);

inline constexpr const char *kLedSocket = "/tmp/led.sck";

// The result of sending the command, or -1 when the server cannot be reached.
int led_util_send_command(uint32_t operation, uint32_t led);

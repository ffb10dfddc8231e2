// Platform control of the board: for now it runs the LED server; the day/night, LED state
// and system actions arrive with the platform control work.
#pragma once

// Starts the LED server. 0.
int control_init();
// Closes the gpio-LED device.
void control_deinit();
// One "ACTION: SYSTEM_ACTION_OP" value. 0.
int control_do_system_action(const char *value);

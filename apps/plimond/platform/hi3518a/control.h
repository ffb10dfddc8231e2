// Platform control of the board: the LED server, the status LEDs driven from a record of
// the camera's states, the day/night switch of the infrared lamp and cut filter, the
// burn-in blinking, and the system actions ("ACTION: SYSTEM_ACTION_OP" values) that
// change them.
#pragma once

// Starts the LED server, sets both LED state records to their start values and starts
// the LED state thread. 0.
int control_init();
// Closes the gpio-LED device.
void control_deinit();
// One system action value such as "L1:/" or "D:\". 0.
int control_do_system_action(const char *value);

// 1 when "PWM<channel>.Function" of "/etc/hardware.conf" is IR_Led (any case), else 0.
int control_pwm_function_init(int channel);
// Reads the IR level (0 to 100) into the infrared duty (tenfold).
void control_ir_level_set();
// Sets PWM channel 0..3 to the infrared duty, period 1000, enabled or not.
void control_pwm_set(int channel, int enable);
// The external infrared line of "ImageSource.S0.DayNight": on for night (mode 2), off
// for day (mode 1). 0, or -1 when the configuration cannot be read.
int control_ext_ir_init(int mode);

#include "control.h"

#include "camera_log.h"
#include "led.h"

int control_init()
{
    led_server_start();
    return 0;
}

void control_deinit() { led_deinit(); }

int control_do_system_action(const char *value)
{
    VLOG(0, "system action %s: not handled yet\n", value ? value : "");
    return 0;
}

// Process settings of the event-action daemon.
#pragma once

#include <string>

struct ActionSettings {
    int event_server_timeout = 600; // seconds (-t)
    int alarm_inputs = 4;           // "IOPort.NbrOfInputs"
    std::string pid_path;           // -p: kept, not used
};

extern ActionSettings g_action_settings;

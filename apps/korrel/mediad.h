// korrel's start-up, its two worker threads under the software watchdog, the main
// thread's supervision, and the close.
#pragma once

#include <string>

struct MediaServer;

// Start-up, supervision until the run flag is cleared, and close. `own_file` is the path of
// the line file of pre-created recorder sessions. 0.
int media_server_open(const std::string &own_file);

// Reads the own line file: one recorder session per line. 0, or -1 when it cannot be opened.
int media_server_db_load_default_conf(MediaServer &server, const std::string &path);

// One supervision step: when watched threads stayed silent past their time-out, logs
// "%d objects are timeout", dumps the watchdog's table and reboots. The count.
int media_server_supervise();

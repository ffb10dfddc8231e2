// korrel's process-wide switches: the run flag, the signals that change it and the debug
// level, the wake-up of the supervising thread, and the outside programs it runs (the
// watchdog registration script and "reboot").
//
// Signal handlers only store: the new debug level or the cleared run flag, and a byte in a
// pipe that wakes the supervising thread, which then writes the log lines.
#pragma once

#include <initializer_list>

// Installs SIGTERM (stop), SIGUSR1 (next debug level) and ignores SIGPIPE.
void media_misc_install_signals();

// The run flag: 1 while the daemon serves.
bool media_misc_running();
// Sets the run flag, unless SIGTERM has come.
void media_misc_set_running();
// Clears the run flag and wakes the supervisor (SIGTERM, or the daemon is no longer needed).
void media_misc_stop();

// Debug level = (level + 1) mod 5; the supervisor logs the change.
void media_misc_mode_switch();

// Waits up to `ms` or until woken; logs the debug-level changes that happened meanwhile.
void media_misc_wait(int ms);

// Runs the camera path `program` with `args`, without a shell, and waits for it.
// Its exit status, or -1 when it could not be run.
int media_misc_run(const char *program, std::initializer_list<const char *> args);

// Tells the watchdog registration script "/j/bin/wtd_update.sh" `args`.
void media_misc_watchdog_script(std::initializer_list<const char *> args);

// Restarts the camera with "/sbin/reboot". Under a camera root that has no such program
// (a test or a development machine) it logs "reboot skipped" and returns.
void media_misc_reboot();

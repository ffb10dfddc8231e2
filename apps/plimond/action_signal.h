// Signals of the daemon. The handlers only record what arrived; the request loop does
// the work after each wait.
#pragma once

void action_install_signals();
// Runs what the recorded signals ask for: SIGUSR1 steps the debug level (5 wraps to 0)
// and prints it, SIGUSR2 dumps the tables.
void action_signal_work();
// The next debug level after `level`.
int action_next_debug_level(int level);

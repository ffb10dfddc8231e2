// Signal handling of tavrind. The handler only records what happened (and writes one
// prepared text for SIGTERM); the command loop carries out every recorded request at
// the start of its next pass, so nothing that locks or prints runs inside a handler.
#pragma once

struct VideoContext;

// Installs Videod_Signal_Handler for SIGUSR1, SIGUSR2, SIGTERM, SIGCONT, SIGTTOU, SIGABRT;
// SIGTERM sets the stop flag of `video`.
void videod_install_signal_handlers(VideoContext &video);
// Ignores SIGPIPE and SIGHUP; called first thing in main.
void videod_ignore_signals();
extern "C" void Videod_Signal_Handler(int signal_number);
// Runs the requests recorded since the last call: debug level steps, dump, reload, re-send.
void videod_run_signal_requests(const VideoContext &video);

// Stand-in for the camera's common library: the connection's local address for the
// stream server, and the shared log settings that its connection log consults.
#pragma once

#include <cstddef>

extern "C" {

// Writes the local IPv4 address text of the connected socket `fd` into buf (cut to
// size - 1 bytes, NUL-terminated; empty when the address cannot be read). The camera
// also binds the socket to its interface; a plain Linux host has nothing to do there.
// 0, or -1 when the address could not be read.
int JCOMM_bind_ifa(int fd, char *buf, int size);

// The shared log settings: the detailed form (source file and line in front of each
// line), whether error, warning and connection lines are written, and whether the
// persistent lines go to the system log (the word at byte 24).
struct LogShm {
    int detailed;
    int error_on;
    int warning_on;
    int connection_on;
    int reserved[2];
    int persistent;
};
static_assert(offsetof(LogShm, persistent) == 24);
extern LogShm g_logshm;

// Refreshes g_logshm from "/etc/logshm.conf" under the camera root: lines "detailed=N",
// "error=N", "warning=N", "connection=N", "persistent=N" (0 by default). A missing file or key keeps the default
// (plain form, every kind on). 0, or -1 when the file cannot be read.
int mod_log_init();
// Ends the use of the settings begun by mod_log_init.
void mod_log_exit();
}

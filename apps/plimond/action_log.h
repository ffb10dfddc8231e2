// Persistent log lines: table changes and lost events that the camera keeps in its
// system log when the shared log settings ask for it.
#pragma once

#include <cstddef>

// Builds the line as it goes to the system log: "[<source>:<line>]: " + text when
// `detailed`, otherwise the bare text. Returns out.
const char *action_persistent_text(char *out, std::size_t out_size, bool detailed, const char *source, int line,
                                   const char *text);

// Reads the shared log settings and, when their persistent word is set, sends the line
// to syslog (facility LOG_LOCAL7, priority LOG_INFO) under the program's name.
void action_log_persistent(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#define PLOG(fmt, ...) action_log_persistent(__FILE__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

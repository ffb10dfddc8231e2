// korrel's own standard-error lines: "[source:line] function(ss): text", ss being the
// current seconds modulo 100, printed at every debug level. Lines that depend on the
// debug level use VLOG (camera_log.h).
#pragma once

#include "camera_log.h"

void korrel_log_print(const char *source, int line, const char *function, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define MEDIA_LOG(fmt, ...) korrel_log_print(camera_log_source(__FILE__), __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

// The path of a recording as FFmpeg opens it: UTF-8. On Windows the caller's text is in the
// system ANSI code page and is converted; elsewhere it already is UTF-8. Empty on failure.
#pragma once

#include <string>

std::string record_utf8_path(const char *path);

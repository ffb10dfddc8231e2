// The SDK's log: one function for every part of the library. Lines at level 2 go to the
// debugger output as "[hh:mm:ss] message\n"; levels 0 and 1 are formatted and dropped.
#pragma once

#include <cstddef>
#include <ctime>

inline constexpr std::size_t kSdkLogBufferBytes = 4096;

// Formats `message` with the time of day `local` into `out` (kSdkLogBufferBytes);
// returns `out`.
char *sdk_log_line(char *out, const std::tm &local, const char *message);

void sdk_log(int level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/*
 * Supplies clocks, sleep and debugger output directly from Windows calls.
 */
#include "system.h"

#include <windows.h>

namespace vexa {

std::uint32_t tick_count_ms() { return GetTickCount(); }
void sleep_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }

WallClock wall_clock_now()
{
    // FILETIME counts 100 ns steps since 1601; 11644473600 s lie between 1601 and 1970.
    FILETIME file_time;
    GetSystemTimePreciseAsFileTime(&file_time);
    ULARGE_INTEGER ticks;
    ticks.LowPart = file_time.dwLowDateTime;
    ticks.HighPart = file_time.dwHighDateTime;
    // Dividing by 10 turns 100 ns steps into microseconds; the epoch shift is then subtracted in
    // that same unit, so a time before 1970 would wrap.
    std::uint64_t micros = ticks.QuadPart / 10 - 11644473600ULL * 1000000ULL;
    return {static_cast<std::uint32_t>(micros / 1000000), static_cast<std::uint32_t>(micros % 1000000)};
}

void debug_output(const char *text) { OutputDebugStringA(text); }

} // namespace vexa

#include "platform/system.h"

#include <windows.h>

namespace vexa {

std::uint32_t tick_count_ms() { return GetTickCount(); }
void sleep_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }
void debug_output(const char *text) { OutputDebugStringA(text); }

} // namespace vexa

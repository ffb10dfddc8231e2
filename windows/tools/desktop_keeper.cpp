// desktop-keeper: holds the desktop open until it is killed (a test run's helper under Wine).
// Wine starts the desktop's own process (explorer /desktop) from the first program that
// needs the desktop, and that process inherits the program's open descriptors; once a test's
// program started it, it holds the test's output pipe, and when it outlives the test (other
// programs still on the desktop) the test runner waits on that pipe until its time-out.
// Started once before the tests with its output on /dev/null, this program is the one that
// starts the desktop's process, and keeps it for the whole run.
#include <windows.h>

int main()
{
    if (GetDesktopWindow() == nullptr) // starts the desktop's process and waits for it
        return 1;
    // A message-only window, so that this thread stays on the desktop; nothing is shown and
    // no broadcast reaches it.
    HWND window = CreateWindowExW(0, L"STATIC", L"desktop-keeper", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr)
        return 1;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    return 0;
}

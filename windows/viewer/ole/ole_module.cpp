/*
 * Keeps the module's instance handle and one atomic count shared by live objects and server locks.
 * Set the handle before calling module_path(), because a null handle names the host executable.
 */
#include "ole_module.h"

#include <string>

namespace ole {

namespace {
HINSTANCE g_instance = nullptr;
std::atomic<long> g_locks{0};
} // namespace

HINSTANCE module_instance()
{
    return g_instance;
}

void set_module_instance(HINSTANCE instance)
{
    g_instance = instance;
}

void module_lock()
{
    ++g_locks;
}

void module_unlock()
{
    --g_locks;
}

bool module_in_use()
{
    return g_locks.load() != 0;
}

std::wstring module_path()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(g_instance, path, MAX_PATH);
    return std::wstring(path, length);
}

} // namespace ole

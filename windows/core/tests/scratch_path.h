// A name in the system's temporary folder that only this process uses. Two test runs on
// one machine (two checkouts, or the native and another build of the same test) start the
// same tests at the same time, and a fixed name let one run remove or overwrite the
// other's files.
#pragma once

#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

// temp_directory_path() / (stem + "_" + process id + extension)
inline std::filesystem::path scratch_path(const std::string &stem, const std::string &extension = "")
{
#if defined(_WIN32)
    const long pid = _getpid();
#else
    const long pid = getpid();
#endif
    return std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(pid) + extension);
}

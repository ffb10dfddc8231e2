/*
 * Provides the recording worker's clock, sleep, folder and file length services from the standard
 * library and the project's own helpers. The methods keep no state between calls.
 */
#include "record_host.h"

#include "avi_length.h"
#include "system.h"

#include <chrono>
#include <ctime>
#include <filesystem>

SDK_SystemTime SystemRecordHost::LocalTime()
{
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Seconds and milliseconds come from one clock reading, as two readings could fall on either
    // side of a second.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    SDK_SystemTime time{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 become 2024 and 3.
    time.wYear = static_cast<std::uint16_t>(local.tm_year + 1900);
    time.wMonth = static_cast<std::uint16_t>(local.tm_mon + 1);
    time.wDayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    time.wDay = static_cast<std::uint16_t>(local.tm_mday);
    time.wHour = static_cast<std::uint16_t>(local.tm_hour);
    time.wMinute = static_cast<std::uint16_t>(local.tm_min);
    time.wSecond = static_cast<std::uint16_t>(local.tm_sec);
    time.wMilliseconds = static_cast<std::uint16_t>(ms);
    return time;
}

std::uint32_t SystemRecordHost::TickCount() { return vexa::tick_count_ms(); }

void SystemRecordHost::Sleep(std::uint32_t milliseconds) { vexa::sleep_ms(milliseconds); }

int SystemRecordHost::CreateFolder(const std::string &path)
{
    std::error_code error;
    // False without an error means that no folder had to be created.
    if (std::filesystem::create_directories(path, error))
        return 0;
    if (!error)
        return 183; // already there
    // A failure must not return 0, which the worker takes as success.
    return error.value() != 0 ? error.value() : 1;
}

int SystemRecordHost::FileLengthSeconds(const std::string &path) { return avi_file_length_seconds(path); }

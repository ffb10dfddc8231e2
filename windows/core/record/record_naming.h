// The names of recording files: a dated folder tree or flat names in the record folder,
// with the file's start moved back by the video already queued before it.
#pragma once

#include "VexaSDK.h"

#include <cstdint>
#include <optional>
#include <string>

#if defined(_WIN32)
inline constexpr char kRecordPathSeparator = '\\';
#else
inline constexpr char kRecordPathSeparator = '/';
#endif

struct RecordNaming {
    int folderMode = 1;
    int withMilliseconds = 1;
    std::string prefix;
    std::string folder; // root of the recordings
    std::string first;  // the record names: folder mode names its folder after both
    std::string second;
};

struct RecordName {
    std::string folder;    // the dated folder to create (folder mode), else empty
    std::string path;      // fits SDK_RecordFileInfo.File with its NUL
    SDK_SystemTime start;  // local time of the file's first frame
};

inline constexpr std::uint32_t kMaxQueuedSpanMs = 300000; // longer spans count as none

// Local time `ms` milliseconds before `t`, on t's date: a time before midnight is that
// day's 00:00:00.000.
SDK_SystemTime record_time_before(const SDK_SystemTime &t, std::int64_t ms);
// Milliseconds from local time `from` to `to`, across one midnight when `to` is earlier.
std::int64_t record_ms_between(const SDK_SystemTime &from, const SDK_SystemTime &to);

// The file started at local time `now` whose first `queuedMs` milliseconds were queued.
// A start before midnight is today's 00:00:00. Nothing when the path does not fit the
// record handed to the application (1023 characters).
std::optional<RecordName> make_record_name(const RecordNaming &naming, const SDK_SystemTime &now,
                                           std::uint32_t queuedMs);

// The control's rules for the user's folders: snapshot names, the folder-tree walk over an
// injectable file system, the free-space rule over an injectable free-bytes reader, the
// record-watch timing and the always-on weekly schedule. Pure, so tables can test them.
#ifndef VIEWER_FILES_H
#define VIEWER_FILES_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace viewer {

// Local time with the fields of a Windows SYSTEMTIME the names use.
struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

// "<folder>[\]<prefix>YYYY-MM-DD-hh-mm-ss-mmmm.bmp" for suffix type 1, else
// "<folder>[\]<prefix>YYYY-MM-DD-sssss.bmp" (seconds since midnight).
std::wstring snapshot_name(std::wstring_view folder, std::wstring_view prefix, int suffix_type, const LocalTime &now);
// Names of this many characters or more are not used.
inline constexpr std::size_t kSnapshotNameLimit = 1024;

// The folder text as stored: a trailing backslash added when missing.
std::wstring with_trailing_backslash(std::wstring_view folder);
// Stored folder paths hold at most 259 characters; a longer one is refused, never cut.
inline constexpr std::size_t kFolderPathLimit = 259;

// What the walk needs of the file system.
struct FolderSystem {
    enum class Kind { Missing, Folder, File };
    enum class Made { Created, Exists, Failed };
    std::function<Kind(const std::wstring &path)> kind;
    std::function<Made(const std::wstring &path)> create;
};

// Creates every folder of `path` that is missing, from the top: a leading "\\server\share\"
// or "X:\" is skipped, the part before each backslash is made when missing; a file in the
// way or a failed creation stops the walk. The last part counts only when a backslash ends it.
// Returns the folders it created, in order.
std::vector<std::wstring> create_folder_tree(std::wstring_view path, const FolderSystem &system);

// Free space in MiB strictly above the threshold; an unknown amount (a failed query) is not enough.
bool enough_free_space(std::optional<std::uint64_t> free_bytes, std::uint64_t threshold_mib);
inline constexpr std::uint64_t kRecordStartFreeMiB = 1034;
inline constexpr std::uint64_t kRecordKeepFreeMiB = 1024;

// The writability check of a recording's folder is due once more than 5 minutes passed since
// the last one, the 32-bit millisecond tick counter's wrap counted as elapsed time.
bool folder_check_due(std::uint32_t now_ms, std::uint32_t last_check_ms);
inline constexpr std::uint32_t kFolderCheckPeriodMs = 300000;

// Seven day rows (Sunday first) of 288 five-minute slots, every slot recording.
struct AlwaysOnSchedule {
    static constexpr int kDays = 7, kSlots = 288, kSlotMinutes = 5;
    std::vector<int> slots = std::vector<int>(kDays * kSlots, 1);
    const int *rows[kDays];
    AlwaysOnSchedule();
    AlwaysOnSchedule(const AlwaysOnSchedule &) = delete;
    AlwaysOnSchedule &operator=(const AlwaysOnSchedule &) = delete;
};

} // namespace viewer

#endif

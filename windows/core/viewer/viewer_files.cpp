/*
 * Holds the rules for writing into the user's folders: naming a snapshot, creating missing
 * folders, and deciding when space or a folder check is due. Time, free bytes and the file system
 * come in as arguments, so these functions keep no state between calls.
 */
#include "viewer_files.h"

#include <cwchar>

namespace viewer {

std::wstring snapshot_name(std::wstring_view folder, std::wstring_view prefix, int suffix_type, const LocalTime &now)
{
    std::wstring name(folder);
    if (name.empty() || name.back() != L'\\')
        name += L'\\';
    name += prefix;
    wchar_t stamp[64];
    // Type 1 pads milliseconds to four digits, so 7 becomes 0007. Otherwise 01:02:03 is written as
    // 03723.
    if (suffix_type == 1)
        std::swprintf(stamp, 64, L"%.4d-%.2d-%.2d-%.2d-%.2d-%.2d-%.4d.", now.year, now.month, now.day, now.hour,
                      now.minute, now.second, now.millisecond);
    else
        std::swprintf(stamp, 64, L"%.4d-%.2d-%.2d-%.5d.", now.year, now.month, now.day,
                      now.hour * 3600 + now.minute * 60 + now.second);
    return name + stamp + L"bmp";
}

std::wstring with_trailing_backslash(std::wstring_view folder)
{
    std::wstring text(folder);
    if (text.empty() || text.back() != L'\\')
        text += L'\\';
    return text;
}

namespace {

// Where the walk starts: after "\\server\share\" or "X:\" (or nothing to skip).
std::size_t walk_start(std::wstring_view path)
{
    if (path.substr(0, 2) == L"\\\\") {
        const std::size_t share = path.find(L'\\', 2);
        if (share == std::wstring_view::npos)
            return path.size();
        const std::size_t after_share = path.find(L'\\', share + 1);
        return after_share == std::wstring_view::npos ? path.size() : after_share + 1;
    }
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\')
        return 3;
    return 0;
}

} // namespace

std::vector<std::wstring> create_folder_tree(std::wstring_view path, const FolderSystem &system)
{
    std::vector<std::wstring> created;
    for (std::size_t at = path.find(L'\\', walk_start(path)); at != std::wstring_view::npos;
         at = path.find(L'\\', at + 1)) {
        if (at == 0 || path[at - 1] == L'\\')
            continue; // a doubled separator names no folder
        const std::wstring part(path.substr(0, at));
        const FolderSystem::Kind kind = system.kind(part);
        if (kind == FolderSystem::Kind::Folder)
            continue;
        if (kind == FolderSystem::Kind::File)
            break;
        const FolderSystem::Made made = system.create(part);
        if (made == FolderSystem::Made::Failed)
            break;
        // A folder that appeared since the check lets the walk go on but is not reported as
        // created.
        if (made == FolderSystem::Made::Created)
            created.push_back(part);
    }
    return created;
}

bool enough_free_space(std::optional<std::uint64_t> free_bytes, std::uint64_t threshold_mib)
{
    // The shift drops any part of a MiB, so a threshold of 1024 needs at least 1025 full MiB.
    return free_bytes && (*free_bytes >> 20) > threshold_mib;
}

bool folder_check_due(std::uint32_t now_ms, std::uint32_t last_check_ms)
{
    // Unsigned subtraction survives the wrap: 0x100 minus 0xFFFFFF00 is 512.
    return static_cast<std::uint32_t>(now_ms - last_check_ms) > kFolderCheckPeriodMs;
}

AlwaysOnSchedule::AlwaysOnSchedule()
{
    // The rows point into this object's own slots, so the vector must not be resized.
    for (int day = 0; day < kDays; ++day)
        rows[day] = slots.data() + day * kSlots;
}

} // namespace viewer

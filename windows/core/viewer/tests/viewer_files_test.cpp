// Snapshot names, the folder-tree walk over a file system held in a map, the free-space rule
// and the record watch's folder-check timing.
#include "viewer_files.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(SnapshotName, StampsTheLocalTimeBySuffixType)
{
    const viewer::LocalTime t{2024, 3, 7, 9, 5, 2, 41};
    struct Case {
        std::wstring folder, prefix;
        int suffix_type;
        // Type 1 writes hour, minute, second and the milliseconds padded to four digits. Types 0
        // and 2 write the second of the day: 9 × 3600 + 5 × 60 + 2 = 32702. A folder without a
        // trailing backslash gets one.
        std::wstring expected;
    } const cases[] = {
        {L"C:\\Pics\\", L"Img_", 1, L"C:\\Pics\\Img_2024-03-07-09-05-02-0041.bmp"},
        {L"C:\\Pics", L"", 0, L"C:\\Pics\\2024-03-07-32702.bmp"},
        {L"C:\\Pics", L"cam", 2, L"C:\\Pics\\cam2024-03-07-32702.bmp"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(viewer::snapshot_name(c.folder, c.prefix, c.suffix_type, t), c.expected);
}

TEST(SnapshotName, TwoInOneSecondShareANameOnlyWithoutMilliseconds)
{
    // The two times differ only in their milliseconds, 41 and 980.
    const viewer::LocalTime first{2024, 3, 7, 9, 5, 2, 41}, second{2024, 3, 7, 9, 5, 2, 980};
    EXPECT_EQ(viewer::snapshot_name(L"D:\\", L"", 0, first), viewer::snapshot_name(L"D:\\", L"", 0, second));
    EXPECT_NE(viewer::snapshot_name(L"D:\\", L"", 1, first), viewer::snapshot_name(L"D:\\", L"", 1, second));
}

// A file system of folders and files named in a map; creation fails under a path in `refuse`.
struct MapSystem {
    std::map<std::wstring, viewer::FolderSystem::Kind> entries;
    std::wstring refuse;
    // The callbacks capture this object by pointer, so it must outlive the FolderSystem it
    // returns.
    viewer::FolderSystem system()
    {
        return {
            .kind = [this](const std::wstring &path) {
                // A path with no entry counts as missing, so a case lists only what exists
                // beforehand.
                auto found = entries.find(path);
                return found == entries.end() ? viewer::FolderSystem::Kind::Missing : found->second;
            },
            .create = [this](const std::wstring &path) {
                // rfind with position 0 tests for a prefix, so paths below the refused one fail
                // too. An empty string is a prefix of every path, hence the check before it.
                if (!refuse.empty() && path.rfind(refuse, 0) == 0)
                    return viewer::FolderSystem::Made::Failed;
                // Recorded so that a later query for the same path finds a folder.
                entries[path] = viewer::FolderSystem::Kind::Folder;
                return viewer::FolderSystem::Made::Created;
            },
        };
    }
};

TEST(FolderTree, CreatesWhatIsMissingBelowTheDriveOrShare)
{
    using Kind = viewer::FolderSystem::Kind;
    struct Case {
        const char *name;
        std::wstring path;
        std::map<std::wstring, Kind> existing;
        std::wstring refuse;
        // Lists only folders made by the walk, outermost first. One that existed, such as C:\Users
        // in the first row, is passed through without being listed.
        std::vector<std::wstring> created;
    } const cases[] = {
        {"drive path with a trailing backslash", L"C:\\Users\\me\\Videos\\", {{L"C:\\Users", Kind::Folder}}, L"",
         {L"C:\\Users\\me", L"C:\\Users\\me\\Videos"}},
        {"the last part without a backslash is a file name", L"C:\\Rec\\clip", {}, L"", {L"C:\\Rec"}},
        {"UNC server and share are skipped", L"\\\\nas\\share\\cam\\day\\", {}, L"",
         {L"\\\\nas\\share\\cam", L"\\\\nas\\share\\cam\\day"}},
        {"a file in the way stops the walk", L"C:\\a\\b\\c\\", {{L"C:\\a", Kind::File}}, L"", {}},
        {"a failed creation stops the walk", L"C:\\a\\b\\c\\", {}, L"C:\\a\\b", {L"C:\\a"}},
        {"a doubled separator names no folder", L"C:\\a\\\\b\\", {}, L"", {L"C:\\a", L"C:\\a\\\\b"}},
    };
    for (const auto &c : cases) {
        // The map is copied from the case, so folders created in one row don't exist in the next.
        MapSystem fs{c.existing, c.refuse};
        EXPECT_EQ(viewer::create_folder_tree(c.path, fs.system()), c.created) << c.name;
    }
}

TEST(FreeSpace, MustBeStrictlyAboveTheThresholdInWholeMiB)
{
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        // An empty value stands for a failed query, which must count as too little space even
        // against a threshold of 0.
        std::optional<std::uint64_t> free_bytes;
        std::uint64_t threshold;
        // The rows fix the limits from both sides: starting needs 1035 MiB and keeping on needs
        // 1025. At 1030 MiB a running recording may go on but a new one may not start.
        bool enough;
    } const cases[] = {
        {1034 * MiB, viewer::kRecordStartFreeMiB, false},
        {1035 * MiB - 1, viewer::kRecordStartFreeMiB, false}, // whole MiB only
        {1035 * MiB, viewer::kRecordStartFreeMiB, true},
        {1030 * MiB, viewer::kRecordStartFreeMiB, false},
        {1030 * MiB, viewer::kRecordKeepFreeMiB, true},
        {1024 * MiB, viewer::kRecordKeepFreeMiB, false},
        {1025 * MiB, viewer::kRecordKeepFreeMiB, true},
        {std::nullopt, 0, false}, // the query failed
        {5000000 * MiB, viewer::kRecordStartFreeMiB, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(viewer::enough_free_space(c.free_bytes, c.threshold), c.enough)
            << (c.free_bytes ? *c.free_bytes : 0) << " bytes over " << c.threshold << " MiB";
}

TEST(FolderCheck, IsDueAfterFiveMinutesAcrossTheTickWrap)
{
    // Exactly 300000 milliseconds is not yet due; one more is.
    EXPECT_FALSE(viewer::folder_check_due(300000, 0));
    EXPECT_TRUE(viewer::folder_check_due(300001, 0));
    // The counter has wrapped: from 0xFFFFFF00 to 100 is 256 + 100 = 356 milliseconds in unsigned
    // arithmetic. In the next line it is 300256, which is past the limit.
    EXPECT_FALSE(viewer::folder_check_due(100, 0xFFFFFF00u));
    EXPECT_TRUE(viewer::folder_check_due(300000, 0xFFFFFF00u));
}

TEST(Schedule, RecordsEverySlotOfEveryDay)
{
    viewer::AlwaysOnSchedule schedule;
    for (int day = 0; day < viewer::AlwaysOnSchedule::kDays; ++day) {
        // Only the first and last slot of each day are sampled.
        EXPECT_EQ(schedule.rows[day][0], 1);
        EXPECT_EQ(schedule.rows[day][viewer::AlwaysOnSchedule::kSlots - 1], 1);
    }
    // The days must lie back to back with 288 slots each, so the seventh starts 1728 elements
    // after the first.
    EXPECT_EQ(schedule.rows[6] - schedule.rows[0], 6 * 288);
}

} // namespace

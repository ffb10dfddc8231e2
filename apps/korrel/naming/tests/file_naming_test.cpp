// File names from their inputs: the patterns of each kind of job, one file's paths at a
// time with the counter, the place a path must stay in, extensions, and the measure of a
// finished file.
#include "file_naming.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace testing_support;

namespace {

// Base input that each case changes as it needs. The temporary folder is empty, so use_temp stays
// off unless a case sets one.
FileNamingItems items(FileJob job)
{
    return {.job = job,
            .file_format = "mp4",
            .filename_format = "%E_%N_%C_%H%M%S",
            .folder = "",
            .folder_format = "/%F",
            .path = "clips",
            .temp_folder = "",
            .eid = 5,
            .mid = 2,
            .storage_path = "/mnt/sd0"};
}

// Patterns are compared before any expansion, so the percent fields and doubled slashes must
// appear exactly as built.
TEST(FileNaming, PatternsOfEachJob)
{
    struct Case {
        const char *name;
        FileNamingItems in;
        const char *path;
        const char *folder;
        const char *temp_path;
    } cases[] = {
        {"event without folder", items(FileJob::Event), "/tmp/e5_m2/%E_%N_%C_%H%M%S.mp4", "/tmp/e5_m2", ""},
        {"event in a folder with a temporary folder",
         [] {
             // The folder already begins with a slash and the pattern adds one on each side, which
             // explains the "//" at both ends of the expected folder.
             FileNamingItems in = items(FileJob::Event);
             in.folder = "/mnt/sd0/ev";
             in.temp_folder = "/mnt/sd0";
             return in;
         }(),
         "//mnt/sd0/ev//%E_%N_%C_%H%M%S.mp4", "//mnt/sd0/ev/", "/mnt/sd0/recording/E%N/%E_%N_%C_%H%M%S.mp4"},
        {"action under its storage", items(FileJob::Action), "//mnt/sd0/clips/%E_%N_%C_%H%M%S.mp4", "/mnt/sd0/clips",
         ""},
        {"recording with a temporary folder",
         [] {
             FileNamingItems in = items(FileJob::Recording);
             // A temporary folder of "/" shows how slashes pile up: "/" and "/recording" give
             // "//recording", and joining that to the storage with another slash gives
             // "/mnt/sd0///recording".
             in.temp_folder = "/";
             return in;
         }(),
         "/mnt/sd0//%F/%E_%N_%C_%H%M%S.mp4", "/%F", "/mnt/sd0///recording/R%N/%E_%N_%C_%H%M%S.mp4"},
        {"stream: no files", items(FileJob::Stream), "", "", ""},
    };
    for (const Case &c : cases) {
        FilePatterns p = file_patterns(c.in);
        EXPECT_EQ(p.path, c.path) << c.name;
        EXPECT_EQ(p.folder, c.folder) << c.name;
        EXPECT_EQ(p.temp_path, c.temp_path) << c.name;
        // An empty expected temporary path doubles as the expectation that use_temp is false.
        EXPECT_EQ(p.use_temp, c.temp_path[0] != '\0') << c.name;
    }
}

// Checks the expansion of two successive files first, then the paths that must be refused.
TEST(FileNaming, AFilesPathsAtItsTimeWithItsCounterAndWithinItsPlace)
{
    // The time fields depend on the local zone. With UTC fixed, 3603 seconds is 01:00:03 on every
    // machine, which gives "010003" in the name.
    setenv("TZ", "UTC", 1);
    tzset();
    StrFormatVars tokens{};
    str_format_set_field(tokens.name, sizeof tokens.name, "Motion");
    str_format_set_field(tokens.id, sizeof tokens.id, "5");
    const char *path = "/mnt/sd0/%E_%N_%C_%H%M%S.mp4";
    const char *temp = "/mnt/sd0/recording/E%N/%E_%C.mp4";

    // Name "Motion", id "5" and counter 0 fill the fields in turn, giving "Motion_5_0_010003". The
    // temporary path uses the same tokens, so its folder becomes "E5".
    FileName first = file_name(path, "/mnt/sd0", temp, true, 3603, tokens, 0, "/mnt/sd0", "/mnt/sd0");
    EXPECT_EQ(first.path, "/mnt/sd0/Motion_5_0_010003.mp4");
    EXPECT_EQ(first.folder, "/mnt/sd0");
    EXPECT_EQ(first.temp_path, "/mnt/sd0/recording/E5/Motion_0.mp4");
    EXPECT_EQ(first.temp_folder, "/mnt/sd0/.temp");
    EXPECT_TRUE(first.allowed);
    EXPECT_STREQ(tokens.counter, "") << "the caller's tokens are its own";

    // The same tokens with counter 7, one second later: only the counter and the time may differ
    // from the first name.
    FileName next = file_name(path, "/mnt/sd0", "", false, 3604, tokens, 7, "/mnt/sd0", "/mnt/sd0");
    EXPECT_EQ(next.path, "/mnt/sd0/Motion_5_7_010004.mp4");
    EXPECT_EQ(next.temp_path, "") << "no temporary path without use-temp";

    // Each row fails for one reason. "/mnt/sd01" shares its leading text with "/mnt/sd0" but is
    // another folder, and the row with the bad temporary path has a good final path, so only the
    // temporary check can refuse it.
    struct Refused {
        const char *name;
        const char *path;
        const char *temp;
        const char *base;
    } refused[] = {
        {"outside the storage", "/var/x.mp4", "", "/mnt/sd0"},
        {"a parent step", "/mnt/sd0/../etc/x.mp4", "", "/mnt/sd0"},
        {"a storage that is a prefix only", "/mnt/sd01/x.mp4", "", "/mnt/sd0"},
        {"a temporary path outside", "/mnt/sd0/x.mp4", "/etc/x.mp4", "/mnt/sd0"},
        {"no place at all", "/mnt/sd0/x.mp4", "", ""},
    };
    for (const Refused &r : refused)
        EXPECT_FALSE(file_name(r.path, "", r.temp, r.temp[0] != '\0', 0, tokens, 0, "/mnt/sd0", r.base).allowed)
            << r.name;
}

// The upper-case rows show that case is ignored; "mkv" and the empty format fall through the table
// to "".
TEST(SinkFileExtension, ByFileFormat)
{
    struct {
        const char *format;
        const char *extension;
    } cases[] = {{"mp4", ".mp4"}, {"MP4", ".mp4"}, {"3gp", ".3gp"}, {"avi", ".avi"}, {"jpg", ".jpg"},
                 {"JPEG", ".jpg"}, {"raw", ".h264"}, {"h264", ".h264"}, {"ts", ".ts"}, {"mkv", ""}, {"", ""}};
    for (const auto &c : cases)
        EXPECT_STREQ(file_extension(c.format), c.extension) << c.format;
}

TEST(SinkFileInfo, TidiesAndMeasuresAFinishedFile)
{
    TempDir root;
    // camera_path resolves under this root, so the "/mnt/sd0" paths below are looked up in the
    // temporary folder and not on the machine itself.
    setenv("CAMERA_ROOT", root.path().c_str(), 1);
    write_file(root.file("/mnt/sd0/ev/a.mp4"), "12345");
    // A sparse 2.5 GB file: its size must not turn negative.
    int fd = open(root.file("/mnt/sd0/big.avi").c_str(), O_CREAT | O_WRONLY, 0644);
    // ftruncate sets the length without writing data. 2,684,354,560 is above 2,147,483,647, the
    // largest signed 32-bit value, so a narrower size type on the way would show.
    ASSERT_EQ(ftruncate(fd, 2'684'354'560LL), 0);
    close(fd);

    // The first two rows reach the same relative path from doubled slashes and from a mount that
    // ends in a slash. The last two files are never created, so their size is 0, and as they lie
    // under no given mount their whole path is kept.
    struct Case {
        const char *path;
        const char *mount;
        const char *relative;
        const char *base;
        int64_t size;
    } cases[] = {
        {"//mnt//sd0/ev///a.mp4", "/mnt/sd0", "ev/a.mp4", "a.mp4", 5},
        {"/mnt/sd0/ev/a.mp4", "/mnt/sd0/", "ev/a.mp4", "a.mp4", 5},
        {"/mnt/sd0/big.avi", "/mnt/sd0", "big.avi", "big.avi", 2'684'354'560LL},
        {"/mnt/sd01/x.mp4", "/mnt/sd0", "/mnt/sd01/x.mp4", "x.mp4", 0},
        {"/tmp/e1_m2/x.mp4", "", "/tmp/e1_m2/x.mp4", "x.mp4", 0},
    };
    for (const Case &c : cases) {
        char relative[128], base[128];
        // Starts at -1 so that a 0 for a file that does not exist proves the function wrote the
        // size.
        int64_t size = -1;
        EXPECT_EQ(finished_file_info(c.path, c.mount, relative, sizeof relative, &size, base, sizeof base), 0);
        EXPECT_STREQ(relative, c.relative) << c.path;
        EXPECT_STREQ(base, c.base) << c.path;
        EXPECT_EQ(size, c.size) << c.path;
    }
    // An empty path returns 1 before any output is written, so null outputs with zero sizes are
    // accepted here.
    EXPECT_EQ(finished_file_info("", "/mnt/sd0", nullptr, 0, nullptr, nullptr, 0), 1);
    // The variable belongs to the whole process; left set, it would send later tests to this
    // test's folder.
    unsetenv("CAMERA_ROOT");
}

} // namespace

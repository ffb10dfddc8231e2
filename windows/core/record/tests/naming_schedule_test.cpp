/*
 * Checks the file names, start times and schedules against fixed local times on one date. Most
 * expectations depend on exact edges: the last path length that fits, midnight, the end of a span
 * and the limits of a slot. Expected paths are written with a neutral separator so that the same
 * tables serve each platform.
 */
#include "record_naming.h"
#include "record_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The weekday is set apart from the date, because the weekly schedule reads only wDayOfWeek; a
// test can change the day without a new date.
SDK_SystemTime at(int hour, int minute, int second, int ms = 0, int weekday = 3)
{
    SDK_SystemTime t{};
    t.wYear = 2014;
    t.wMonth = 4;
    t.wDay = 23;
    t.wDayOfWeek = static_cast<std::uint16_t>(weekday);
    t.wHour = static_cast<std::uint16_t>(hour);
    t.wMinute = static_cast<std::uint16_t>(minute);
    t.wSecond = static_cast<std::uint16_t>(second);
    t.wMilliseconds = static_cast<std::uint16_t>(ms);
    return t;
}

// '|' stands for the platform's separator in the folders and expected paths.
std::string sep(std::string text)
{
    for (char &c : text)
        if (c == '|')
            c = kRecordPathSeparator;
    return text;
}

TEST(RecordNaming, NamesByModeWithTheQueuedSpanTakenOff)
{
    struct Case {
        const char *what;
        RecordNaming naming;
        std::uint32_t queuedMs;
        std::string folder;
        std::string path;
    };
    // The clock reads 10:00:07.042, so 3000 queued milliseconds give a start of 10:00:04.042, or
    // second 36004 of the day. The flat layouts ignore both record names, and folder mode ignores
    // the prefix "x" and the milliseconds switch. The last span is one millisecond over the limit,
    // so the name keeps second 36007.
    const Case cases[] = {
        {"flat with milliseconds", {0, 1, "", "C:|rec", "Cam1", "Main"}, 3000, "", "C:|rec|2014-04-23-10-00-04-0042.avi"},
        {"flat without milliseconds", {0, 0, "", "C:|rec", "Cam1", "Main"}, 3000, "", "C:|rec|2014-04-23-36004.avi"},
        {"flat with a prefix", {0, 0, "door-", "C:|rec", "", ""}, 0, "", "C:|rec|door-2014-04-23-36007.avi"},
        {"folder mode", {1, 1, "x", "C:|rec", "Cam1", "Main"}, 3000, "C:|rec|RecordFolder_Cam1_Main|2014-04|23|",
         "C:|rec|RecordFolder_Cam1_Main|2014-04|23|2014-04-23-10-00-04.avi"},
        {"a span over 300 s counts as none", {0, 0, "", "C:|rec", "", ""}, 300001, "", "C:|rec|2014-04-23-36007.avi"},
    };
    for (const Case &c : cases) {
        // The cases are const, so the separator is replaced in a copy.
        RecordNaming naming = c.naming;
        naming.folder = sep(naming.folder);
        auto name = make_record_name(naming, at(10, 0, 7, 42), c.queuedMs);
        ASSERT_TRUE(name) << c.what;
        EXPECT_EQ(name->folder, sep(c.folder)) << c.what;
        EXPECT_EQ(name->path, sep(c.path)) << c.what;
    }
}

TEST(RecordNaming, StartTimeAndItsBounds)
{
    auto name = make_record_name({0, 1, "", "r", "", ""}, at(10, 0, 7, 42), 3000);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->start.wHour, 10);
    EXPECT_EQ(name->start.wMinute, 0);
    EXPECT_EQ(name->start.wSecond, 4);
    EXPECT_EQ(name->start.wMilliseconds, 42);
    EXPECT_EQ(name->start.wDay, 23);

    // A queued span of 1.8 s starts the file 1.8 s back, milliseconds and all: the file's
    // frames and its start and end times cover the same stretch.
    auto fraction = make_record_name({0, 1, "", "r", "", ""}, at(10, 0, 7, 42), 1800);
    ASSERT_TRUE(fraction);
    // 7.042 s less 1.8 s is 5.242 s.
    EXPECT_EQ(fraction->start.wSecond, 5);
    EXPECT_EQ(fraction->start.wMilliseconds, 242);
    EXPECT_EQ(fraction->path, sep("r|2014-04-23-10-00-05-0242.avi"));
    auto across = make_record_name({0, 0, "", "r", "", ""}, at(10, 0, 7, 42), 7100);
    ASSERT_TRUE(across);
    // 36007042 - 7100 = 35999942 ms; the name drops the fraction, while the start time keeps its
    // 942 ms.
    EXPECT_EQ(across->path, sep("r|2014-04-23-35999.avi")) << "09:59:59.942";
    EXPECT_EQ(across->start.wMilliseconds, 942);

    auto early = make_record_name({0, 0, "", "r", "", ""}, at(0, 0, 2), 5000);
    ASSERT_TRUE(early) << "a start before midnight is today's 00:00:00";
    // 2000 - 5000 is negative and is held at 0, so the name keeps the same date with second 00000.
    EXPECT_EQ(early->path, sep("r|2014-04-23-00000.avi"));
    EXPECT_EQ(early->start.wHour + early->start.wMinute + early->start.wSecond, 0);

    // The path must fit the 1024-byte field of the finished-file record with its NUL.
    RecordNaming naming{0, 0, "", "", "", ""};
    // With an empty prefix the tail is all that follows the folder, so the folder's length alone
    // sets the path to exactly 1023 bytes.
    std::string tail = sep("|2014-04-23-36007.avi");
    naming.folder = std::string(1023 - tail.size(), 'f');
    auto fits = make_record_name(naming, at(10, 0, 7), 0);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->path.size(), 1023u);
    // One more character leaves no room for the NUL.
    naming.folder += 'f';
    EXPECT_FALSE(make_record_name(naming, at(10, 0, 7), 0)) << "a path of 1024 bytes is refused";
}

TEST(RecordNaming, TimesBeforeAndBetween)
{
    SDK_SystemTime back = record_time_before(at(10, 0, 7, 42), 12500);
    // 12.5 s before 10:00:07.042 is 09:59:54.542, so the borrow runs through seconds, minutes and
    // hours.
    EXPECT_EQ(back.wMinute * 60 + back.wSecond, 59 * 60 + 54);
    EXPECT_EQ(back.wMilliseconds, 542);
    EXPECT_EQ(back.wHour, 9);
    // Measuring back to the original time must return the span that was taken off.
    EXPECT_EQ(record_ms_between(back, at(10, 0, 7, 42)), 12500);
    EXPECT_EQ(record_ms_between(at(23, 59, 59, 500), at(0, 0, 1)), 1500) << "across midnight";
}

TEST(RecordSchedule, OneTimeSpansCompareAsText)
{
    OneTimeSchedules list;
    list.Add("2014/04/23 10:00", "2014/04/23 10:30");
    // The start belongs to the span and the end does not, and seconds play no part in the
    // comparison.
    EXPECT_FALSE(list.Covers(at(9, 59, 59)));
    EXPECT_TRUE(list.Covers(at(10, 0, 0)));
    EXPECT_TRUE(list.Covers(at(10, 29, 59)));
    EXPECT_FALSE(list.Covers(at(10, 30, 0)));

    // The repeated span is stored again, so the list holds three entries after the next line.
    list.Add("2014/04/23 10:00", "2014/04/23 10:30");
    list.Add("2014/04/23 11:00", "2014/04/23 12:00 and more text cut at 16");
    EXPECT_EQ(list.Size(), 3u);
    EXPECT_TRUE(list.Covers(at(11, 59, 0)));
    // One call removes both copies and leaves the 11:00 span alone.
    list.Remove("2014/04/23 10:00", "2014/04/23 10:30");
    EXPECT_EQ(list.Size(), 1u) << "every matching entry goes";
    EXPECT_FALSE(list.Covers(at(10, 10, 0)));
    // The longer end text was stored as its first 16 characters, so the short form matches it.
    list.Remove("2014/04/23 11:00", "2014/04/23 12:00");
    EXPECT_EQ(list.Size(), 0u) << "the arguments are cut as the entries were";
}

TEST(RecordSchedule, WeeklySlotsAndRefusedLengths)
{
    std::vector<std::vector<int>> rows(7, std::vector<int>(96, 0)); // 15-minute slots
    rows[3][10 * 4 + 1] = 1; // Wednesday 10:15 to 10:29
    const int *table[7];
    for (int d = 0; d < 7; ++d)
        table[d] = rows[static_cast<std::size_t>(d)].data();
    WeeklySchedule weekly;
    // Before a table is set, no time is covered.
    EXPECT_FALSE(weekly.Covers(at(10, 15, 0)));
    ASSERT_TRUE(weekly.Set(table, 15));
    // 10:14:59 falls in slot 40 and 10:30 in slot 42; only slot 41 is set.
    EXPECT_FALSE(weekly.Covers(at(10, 14, 59)));
    EXPECT_TRUE(weekly.Covers(at(10, 15, 0)));
    EXPECT_TRUE(weekly.Covers(at(10, 29, 59)));
    EXPECT_FALSE(weekly.Covers(at(10, 30, 0)));
    EXPECT_FALSE(weekly.Covers(at(10, 15, 0, 0, 4))) << "another weekday";

    // 7 lies in the range but does not divide 60; the other lengths are outside 1 to 60.
    for (int refused : {7, 0, -5, 61, 120}) {
        EXPECT_FALSE(weekly.Set(table, refused)) << refused;
        EXPECT_TRUE(weekly.Covers(at(10, 15, 0))) << "the old table is kept after " << refused;
    }
}

} // namespace

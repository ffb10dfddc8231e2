// The notes of open recording files: their text, and what the next start does with a
// recording that korrel's last run left open.
#include "recording_journal.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The messages that capture received, as pairs of socket and text. SetUp empties the list, so a
// test sees only its own.
std::vector<std::pair<std::string, std::string>> g_sent;

void capture(const char *socket, const char *text) { g_sent.emplace_back(socket, text); }

// An entry whose written path equals its final path stands for a recording made in place; two
// different paths stand for one made in the temporary folder.
RecordingJournalEntry entry(int rid, const char *written, const char *final_path)
{
    // Zeroing leaves unique_id empty, and the report then has no UniqueID item. Tests that need
    // one set it afterwards.
    RecordingJournalEntry e{};
    e.rid = rid;
    e.sid = 1;
    std::snprintf(e.socket, sizeof e.socket, "/tmp/event.sck");
    std::snprintf(e.storage_type, sizeof e.storage_type, "SD");
    std::snprintf(e.mount, sizeof e.mount, "/mnt/sd0");
    std::snprintf(e.written, sizeof e.written, "%s", written);
    std::snprintf(e.final_path, sizeof e.final_path, "%s", final_path);
    std::snprintf(e.temp_folder, sizeof e.temp_folder, "/mnt/sd0/.temp");
    return e;
}

// CAMERA_ROOT points at a temporary folder, so the entries can name camera paths such as /mnt/sd0
// while the files lie below that folder. The helper at() makes the real path for the test's own
// checks.
class RecordingJournal : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        g_sent.clear();
    }
    void TearDown() override { unsetenv("CAMERA_ROOT"); }
    std::string at(const std::string &rel) const { return root_.path() + rel; }
    TempDir root_;
};

// Works on text alone and needs no root folder. It has a suite name of its own because GoogleTest
// does not let TEST and TEST_F share one.
TEST(RecordingJournalText, ReadsBackWhatItWritesAndRefusesWhatItCannot)
{
    RecordingJournalEntry e = entry(7, "/mnt/sd0/recording/R7/a.mp4", "/mnt/sd0/rec/a.mp4");
    std::snprintf(e.unique_id, sizeof e.unique_id, "u7");
    RecordingJournalEntry back{};
    ASSERT_TRUE(recording_journal_parse(recording_journal_format(e), back));
    // The entries are compared through their formatted text, which covers the fields that a note
    // holds.
    EXPECT_EQ(recording_journal_format(back), recording_journal_format(e));

    struct Case {
        const char *name;
        const char *text;
    } refused[] = {{"empty", ""}, {"no Rid", "Sid=1\nFinalPath=/a\n"}, {"a Rid that is no number", "Rid=x\n"},
                   {"a negative Rid", "Rid=-1\n"}, {"a Rid beyond 32 bits", "Rid=99999999999\n"}};
    for (const Case &c : refused)
        EXPECT_FALSE(recording_journal_parse(c.text, back)) << c.name;

    EXPECT_EQ(recording_journal_report(e, 2048, "rec/a.mp4"),
              "MEDIA: RECORDING_RET,UniqueID=u7,Rid=7,Return=Fail,Report=Stop,FilePath=/mnt/sd0/rec/a.mp4,"
              "StorageType=SD,FileSize=2048,MapPath=rec/a.mp4");
    e.unique_id[0] = '\0';
    // rfind with position 0 can match only at the start, so this checks the head of the report:
    // Rid follows the message name directly when there is no unique id.
    EXPECT_EQ(recording_journal_report(e, 0, "").rfind("MEDIA: RECORDING_RET,Rid=7,Return=Fail,Report=Stop,", 0), 0u);
}

TEST_F(RecordingJournal, TheNextStartCommitsEachLeftFileAndReportsItsRecordingOnce)
{
    struct Case {
        const char *name;
        int rid;
        const char *written;
        const char *final_path;
        std::size_t size;  // written before korrel ended
        bool kept;         // at the final path afterwards
    } cases[] = {
        {"in the temporary folder", 1, "/mnt/sd0/recording/R1/a.mp4", "/mnt/sd0/rec/a.mp4", 5000, true},
        {"in place", 2, "/mnt/sd0/rec/b.mp4", "/mnt/sd0/rec/b.mp4", 5000, true},
        {"a header only", 3, "/mnt/sd0/recording/R3/c.mp4", "/mnt/sd0/rec/c.mp4", 800, false},
        {"never written", 4, "/mnt/sd0/recording/R4/d.mp4", "/mnt/sd0/rec/d.mp4", 0, false},
    };
    for (const Case &c : cases) {
        // Size 0 makes no file at all, which is the case of a recording that ended before its
        // first write.
        if (c.size)
            write_file(at(c.written), std::string(c.size, 'x'));
        ASSERT_EQ(recording_journal_note(entry(c.rid, c.written, c.final_path)), 0) << c.name;
    }
    // The line break would put a second Rid line into a note that is read line by line.
    RecordingJournalEntry bad = entry(5, "/mnt/sd0/rec/e.mp4", "/mnt/sd0/rec/e.mp4");
    std::snprintf(bad.unique_id, sizeof bad.unique_id, "u\nRid=6");
    EXPECT_EQ(recording_journal_note(bad), -1) << "a value with a line break";
    // Noted and then forgotten, as for a recording that ended normally; it must not turn up in the
    // recovery.
    ASSERT_EQ(recording_journal_note(entry(9, "/x.mp4", "/x.mp4")), 0);
    recording_journal_forget(9);

    // Four are the table's recordings: number 5 was refused and number 9 forgotten.
    EXPECT_EQ(recording_journal_recover(capture), 4);
    ASSERT_EQ(g_sent.size(), 4u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(at(c.final_path)), c.kept);
        // A file from the temporary folder must be gone from there, whether it was moved or
        // dropped. For a recording in place both paths are the same, so the second condition
        // leaves it out.
        EXPECT_FALSE(fs::exists(at(c.written)) && std::string(c.written) != c.final_path);
        // A dropped file is reported with size 0, even the one that had 800 bytes on disk.
        std::string size = c.kept ? std::to_string(c.size) : "0";
        // MapPath is the final path without its first nine characters, "/mnt/sd0/":
        // /mnt/sd0/rec/a.mp4 becomes rec/a.mp4.
        std::string want = "MEDIA: RECORDING_RET,Rid=" + std::to_string(c.rid) +
                           ",Return=Fail,Report=Stop,FilePath=" + c.final_path + ",StorageType=SD,FileSize=" + size +
                           ",MapPath=" + std::string(c.final_path).substr(9);
        // The message is looked for anywhere in the list, so the order in which recordings are
        // reported does not matter.
        bool sent = false;
        for (const auto &[socket, text] : g_sent)
            sent |= socket == "/tmp/event.sck" && text == want;
        EXPECT_TRUE(sent) << want;
    }
    g_sent.clear();
    EXPECT_EQ(recording_journal_recover(capture), 0) << "each recording is reported once";
    EXPECT_TRUE(g_sent.empty());
}

} // namespace

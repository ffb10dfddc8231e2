/*
 * Checks the item readers against literal messages: where a key may stand, where a value ends, how
 * long values are cut, and what each reader returns for missing, empty or unusable items. The path
 * test runs the same values through the item reader and the component check, so the two must
 * agree.
 */
#include "message_items.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One lookup with its expected return code and the text expected in the buffer, which is "" when
// the item is missing.
struct ItemCase {
    const char *name;
    const char *text;
    const char *key;
    int result;
    const char *value;
};

TEST(MessageItems, FindsItemsOnlyAtTheirSeparators)
{
    const ItemCase cases[] = {
        {"first item after the head's blank", "MEDIA: EVENT_OP Eid=3,Socket=/tmp/e.sck,Media=start", "Eid", 0, "3"},
        {"item after a comma", "MEDIA: EVENT_OP Eid=3,Socket=/tmp/e.sck,Media=start", "Socket", 0, "/tmp/e.sck"},
        {"last item ends at the end", "MEDIA: EVENT_OP Eid=3,Socket=/tmp/e.sck,Media=start", "Media", 0, "start"},
        {"key A beside BA", "A=1,BA=2", "A", 0, "1"},
        {"key BA beside A", "A=1,BA=2", "BA", 0, "2"},
        {"key inside a longer key", "XA=5", "A", -1, ""},
        {"Folder is not TempFolder", "X: Y TempFolder=/t,Folder=/f", "Folder", 0, "/f"},
        {"only TempFolder", "X: Y TempFolder=/t", "Folder", -1, ""},
        {"item at the very start", "Eid=7", "Eid", 0, "7"},
        {"ends at CR", "X: Y Eid=7\r\n", "Eid", 0, "7"},
        {"ends at LF", "X: Y Eid=8\nMid=2", "Eid", 0, "8"},
        {"empty value", "X: Y Eid=,Mid=2", "Eid", 0, ""},
        {"blank after a comma", "STORAGE: GETSTATUS_OP, Type=SD, ID=1", "ID", 0, "1"},
        {"key matched with its case", "X: Y eid=1", "Eid", -1, ""},
    };
    for (const ItemCase &c : cases) {
        // Filled beforehand so that a missing item passes only if the reader really empties the
        // buffer.
        char out[64] = "junk";
        EXPECT_EQ(req_get_param(c.text, c.key, out, sizeof out), c.result) << c.name;
        EXPECT_STREQ(out, c.value) << c.name;
    }
}

TEST(MessageItems, CutsLongValuesAndRefusesBadArguments)
{
    // 70 characters into a 64-byte buffer: 63 are kept and the last byte holds the NUL. Cutting
    // still counts as found.
    std::string text = "X: Y Name=" + std::string(70, 'n');
    char out[64];
    EXPECT_EQ(req_get_param(text.c_str(), "Name", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), std::string(63, 'n'));

    EXPECT_EQ(req_get_param(nullptr, "Name", out, sizeof out), -1);
    EXPECT_EQ(req_get_param("Name=1", "Name", nullptr, 64), -1);
    // A capacity of 1 has room for the NUL alone and is refused, although the item is there.
    EXPECT_EQ(req_get_param("Name=1", "Name", out, 1), -1);
}

TEST(MessageItems, NumbersAndDefaults)
{
    char scratch[32];
    // These three lines separate the cases: a number present, the item missing (the fallback -1),
    // and the item present but empty.
    EXPECT_EQ(req_get_param_int("X: Y Mid=2", "Mid", scratch, sizeof scratch, -1), 2);
    EXPECT_EQ(req_get_param_int("X: Y Aid=2", "Mid", scratch, sizeof scratch, -1), -1);
    EXPECT_EQ(req_get_param_int("X: Y Mid=,Aid=2", "Mid", scratch, sizeof scratch, -1), 0)
        << "an empty value reads as 0, not as the default";
    // 4000000000 is above the largest 32-bit signed value, 2147483647, so this fails if the number
    // is ever read as an int.
    EXPECT_EQ(req_get_param_uint("X: Y Size=4000000000", "Size", 7), 4000000000u);
    EXPECT_EQ(req_get_param_uint("X: Y Size=abc", "Size", 7), 7u);
    EXPECT_EQ(req_get_param_uint("X: Y", "Size", 7), 7u);

    // Eight bytes hold seven characters and the NUL, which leaves "/tmp/ev" of the default.
    char out[8];
    EXPECT_EQ(req_get_param_str("X: Y", "Socket", out, sizeof out, "/tmp/event.sck"), 0);
    EXPECT_STREQ(out, "/tmp/ev") << "the default is cut to the buffer";
}

TEST(MessageItems, PathItemsWithAParentStepAreRefused)
{
    // The accepted values hold two or more dots inside a longer name, or a pattern such as %F; the
    // refused ones have ".." as a whole component at the start, in the middle or at the end.
    struct {
        const char *value;
        bool refused;
    } cases[] = {
        {"/mnt/sd0/%F", false}, {"..", true},        {"../x", true},    {"/mnt/../etc", true},
        {"/mnt/sd0/..", true},  {"/mnt/..x/a", false}, {"a..b", false}, {"...", false},
    };
    for (const auto &c : cases) {
        // The value sits between two other items, so the reader must also stop at the comma before
        // the path is checked.
        std::string text = std::string("MEDIA: EVENT_OP Eid=1,Folder=") + c.value + ",Media=start";
        char out[64];
        EXPECT_EQ(req_get_param_path(text.c_str(), "Folder", out, sizeof out), c.refused ? -1 : 0) << c.value;
        EXPECT_EQ(path_has_parent_step(c.value), c.refused) << c.value;
    }
}

} // namespace

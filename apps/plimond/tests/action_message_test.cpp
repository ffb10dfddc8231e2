// The item reader, the message writer's composition, the head dispatch and the small
// pure helpers of the request loop.
#include "action_dispatch.h"
#include "action_exec.h"
#include "action_log.h"
#include "action_message.h"
#include "action_signal.h"
#include "action_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One lookup and its outcome. The value counts only when result is 0; in the -1 rows it is a
// filler and says nothing about what the reader leaves in the buffer.
struct ReaderCase {
    const char *name;
    const char *text;
    const char *key;
    int result;
    const char *value;
};

// The rows pin a plain substring search. In "X RAid=1,Aid=2" the key Aid is first found inside
// RAid, so the answer is "1", not "2"; in "X Said=1,Aid=2" the lower-case aid does not match, so
// the search goes on to "2". Blanks may surround the single equals sign, and an empty value still
// counts as found.
const ReaderCase kReaderCases[] = {
    {"plain item after a blank", "ACTION: ACTION_OP Eid=7,Aid=2", "Eid", 0, "7"},
    {"blanks around the equals sign", "ACTION: X Eid = 7,Aid=2", "Eid", 0, "7"},
    {"several blanks after the equals sign", "ACTION: X Eid=  7", "Eid", 0, "7"},
    {"two equals signs", "ACTION: X Eid==7", "Eid", -1, ""},
    {"key glued to the value", "ACTION: X Eid7", "Eid", -1, ""},
    {"empty value before a comma", "ACTION: X Eid=,Aid=1", "Eid", 0, ""},
    {"first occurrence inside a longer word decides", "X RAid=1,Aid=2", "Aid", 0, "1"},
    {"keys are matched with their case", "X Said=1,Aid=2", "Aid", 0, "2"},
    {"key inside TriggerType", "X TriggerType=Motion,Type=F", "Type", 0, "Motion"},
    {"absent key", "X Eid=1", "Aid", -1, ""},
    {"value ends at CR", "X Return=Success\r\nmore", "Return", 0, "Success"},
    {"value ends at LF", "X Return=Fail\nmore", "Return", 0, "Fail"},
    {"value at the end of the text", "X Aid=3", "Aid", 0, "3"},
    {"key at the end without equals", "X Aid", "Aid", -1, ""},
    {"blanks but no equals sign", "X Aid  ,", "Aid", -1, ""},
};

class ItemReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ItemReader, ReadsTheFirstOccurrence)
{
    const ReaderCase &c = GetParam();
    char out[64] = "untouched";
    EXPECT_EQ(action_req_get_param(c.text, c.key, out, sizeof out), c.result) << c.name;
    // After a failed lookup the buffer is not compared, so this test leaves open whether the
    // reader touches it.
    if (c.result == 0)
        EXPECT_STREQ(out, c.value) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemReader, ::testing::ValuesIn(kReaderCases));

// A value that is too long is cut and still reported as found, while a destination with no room
// for a single character is an error, as are null arguments.
TEST(ItemReaderBounds, CopiesNoMoreThanTheDestinationHolds)
{
    const std::string text = "X Path=" + std::string(100, 'a') + ",Next=1";
    char out[16];
    // The fill leaves no zero byte in the buffer, so the string read back below can end after 15
    // characters only if the reader writes the terminator itself.
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(action_req_get_param(text.c_str(), "Path", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), std::string(15, 'a'));

    char tiny[1] = {'#'};
    // One byte could hold the terminator alone. The reader answers -1 and leaves that byte as it
    // was, instead of storing an empty value.
    EXPECT_EQ(action_req_get_param("X Eid=1", "Eid", tiny, sizeof tiny), -1);
    EXPECT_EQ(tiny[0], '#');
    EXPECT_EQ(action_req_get_param(nullptr, "Eid", out, sizeof out), -1);
    EXPECT_EQ(action_req_get_param("X Eid=1", nullptr, out, sizeof out), -1);
    EXPECT_EQ(action_req_get_param("X Eid=1", "Eid", nullptr, 8), -1);
}

// The arguments of one composed message. An eid, aid or type of -1 leaves its item out, while 0 is
// a real number and is written.
struct ComposeCase {
    const char *name;
    const char *head;
    int eid, aid, type;
    const char *text;
    const char *expected;
};

// The type is an index into the protocol names: 0 gives FTP and 7 gives Media. Index 9 has no
// name, so no Protocol item appears, and the text then follows the head directly, without a comma
// added between them.
const ComposeCase kComposeCases[] = {
    {"result with all items", "ACTION: ACTION_RET ", 3, 1, 7, "Return=Success", "ACTION: ACTION_RET Eid=3,Aid=1,Protocol=Media,Return=Success"},
    {"no ids and no protocol", "IMGSRC: IMGSRC_PARAM ", -1, -1, -1, "Update=0,Type=ImageColor,Value=Mono",
     "IMGSRC: IMGSRC_PARAM Update=0,Type=ImageColor,Value=Mono"},
    {"event 0 and action 0 are items", "ACTION: ACTION_RET ", 0, 0, 0, "Return=Alive", "ACTION: ACTION_RET Eid=0,Aid=0,Protocol=FTP,Return=Alive"},
    {"type outside the table adds nothing", "ACTION: SYSTEM_ACTION_OP,", -1, -1, 9, "Action=L1:/", "ACTION: SYSTEM_ACTION_OP,Action=L1:/"},
};

class Composer : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(Composer, PutsInTheIdsAndProtocol)
{
    const ComposeCase &c = GetParam();
    char out[512];
    const int length = action_compose_message(out, c.head, c.eid, c.aid, c.type, c.text);
    EXPECT_STREQ(out, c.expected) << c.name;
    // The returned length leaves out the terminator, so it has to equal strlen of the text.
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(Cases, Composer, ::testing::ValuesIn(kComposeCases));

// The head takes 19 characters and the items "Eid=1,Aid=2,Protocol=HW," take 24, so 468 of the 600
// x's fit before the limit of 511. The last byte of the 512 is the terminator.
TEST(ComposerBounds, CutsAt511Characters)
{
    const std::string text(600, 'x');
    char out[512];
    EXPECT_EQ(action_compose_message(out, "ACTION: ACTION_RET ", 1, 2, 3, text.c_str()), 511);
    EXPECT_EQ(std::strlen(out), 511u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check: the cut takes the end of the text, not the ids.
    EXPECT_EQ(std::string(out).rfind("ACTION: ACTION_RET Eid=1,Aid=2,Protocol=HW,x", 0), 0u);
}

struct DispatchCase {
    const char *text;
    const char *handler; // null: ignored
};

// Heads are compared as prefixes with their case, so ACTION_OPX still reaches the ACTION_OP
// handler, while "action: action_op" reaches none.
const DispatchCase kDispatchCases[] = {
    {"ACTION: ACTION_OP Eid=1,Aid=0,Action=Start", "action_handle_req_do_op"},
    {"ACTION: ACTION_OPX Eid=1", "action_handle_req_do_op"},
    {"ACTION: SYSTEM_ACTION_OP,Action=L1:/", "action_handle_req_sys_do_op"},
    {"ACTION: EVT_PARAM Remove=1", "action_handle_req_evt_param"},
    {"ACTION: SERVER_PARAM Type=FTP,Add=1", "action_handle_req_server_param"},
    {"ACTION: SERVER_RETURN Eid=50,Aid=0,Return=Success", "action_handle_req_server_return"},
    {"ACTION: SERVER_TEST Test=FTP", "action_handle_req_do_test"},
    {"ACTION: GET_SERVER_TEST_STATUS Get=FTP", "action_handle_req_get_test_status"},
    {"ACTION: WPS_OP", "action_handle_req_wps"},
    {"MEDIA: ACTION_RET Eid=1,Aid=1,Return=Success", "action_handle_req_media_return"},
    // A head inside the text is a value's words, never a head: korrel's result echoes a
    // requester's file name, which must not start a system action.
    {"noise before MEDIA: ACTION_RET Eid=1,Aid=1,Return=Success", nullptr},
    {"MEDIA: EVENT_RET,Eid=1,Mid=-1,Return=Success,FileName=ACTION: SYSTEM_ACTION_OP Action=Z0:_", nullptr},
    {"MEDIA: ACTION_RET Eid=1,Aid=0,Return=Success,Desc=ACTION: SYSTEM_ACTION_OP Action=Z0:_",
     "action_handle_req_media_return"},
    {"action: action_op Eid=1", nullptr},
    {"", nullptr},
    {"EVENT: EVT_TRIGGER_OP Eid=1", nullptr},
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, TakesTheHeadOnlyAtTheStart)
{
    const DispatchCase &c = GetParam();
    const ActionRequestHandler *handler = action_find_handler(c.text);
    if (c.handler == nullptr) {
        EXPECT_EQ(handler, nullptr) << c.text;
    } else {
        // This has to be an ASSERT, because the next line reads through the handler pointer.
        ASSERT_NE(handler, nullptr) << c.text;
        EXPECT_STREQ(handler->name, c.handler) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Dispatch, ::testing::ValuesIn(kDispatchCases));

TEST(ActionTypes, ProtocolNamesIgnoreCaseAndRemoteIsObjectStorage)
{
    EXPECT_EQ(action_type_from_protocol("ftp"), kActionFtp);
    EXPECT_EQ(action_type_from_protocol("MEDIA"), kActionMedia);
    // Remote and oos share one type, and the type's name is what results carry: an action
    // configured as Remote answers with Protocol=OOS.
    EXPECT_EQ(action_type_from_protocol("rEmOtE"), kActionOos);
    EXPECT_EQ(action_type_from_protocol("oos"), kActionOos);
    EXPECT_EQ(action_type_from_protocol("Telnet"), -1);
    EXPECT_EQ(server_type_from_name("FTP"), kServerFtp);
    EXPECT_EQ(server_type_from_name("ftp"), -1); // server types are exact
    // kServerNone is a different answer from -1: action_handle_req_server_param logs a negative
    // type as unsupported but returns without a word for kServerNone.
    EXPECT_EQ(server_type_from_name(""), kServerNone);
    EXPECT_EQ(action_type_name(9), nullptr);
    EXPECT_EQ(action_type_name(-1), nullptr);
}

TEST(AlarmOutputDuration, UnitsMultiplyWithoutOverflow)
{
    HwActionParam p;
    p.duration = 5;
    p.unit = kUnitMinutes;
    EXPECT_EQ(action_duration_seconds(p), 300);
    p.unit = kUnitHours;
    p.duration = 2000000; // from the configuration: 7.2e9 s does not fit the request
    EXPECT_EQ(action_duration_seconds(p), INT32_MAX);
    p.duration = -2000000;
    EXPECT_EQ(action_duration_seconds(p), INT32_MIN);
    // The duration is still -2000000 here, so an unknown unit gives 0 whatever the number, not the
    // lower limit.
    p.unit = kUnitUnknown;
    EXPECT_EQ(action_duration_seconds(p), 0);
}

// Starting from each level from 0 to 5, six steps must lead back to the start.
TEST(DebugLevel, SixStepsComeBackAround)
{
    for (int start = 0; start <= 5; ++start) {
        int level = start;
        for (int i = 0; i < 6; ++i)
            level = action_next_debug_level(level);
        EXPECT_EQ(level, start);
    }
    // The loop above would also pass for a function that returns its argument unchanged; this
    // check pins the step from the top level back to 0.
    EXPECT_EQ(action_next_debug_level(5), 0);
}

// The same call with only the flag changed: the module name and the line number are put before the
// text or left out, and the text keeps its own line end in both cases.
TEST(PersistentLine, CarriesTheSourcePositionOnlyWhenDetailed)
{
    char out[128];
    EXPECT_STREQ(action_persistent_text(out, sizeof out, true, "table_requests", 42, "Modify event index 1\n"),
                 "[table_requests:42]: Modify event index 1\n");
    EXPECT_STREQ(action_persistent_text(out, sizeof out, false, "table_requests", 42, "Modify event index 1\n"),
                 "Modify event index 1\n");
}

} // namespace

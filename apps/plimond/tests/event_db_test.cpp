// The event and server tables loaded from a real configuration file under a temporary
// camera root, and changed by the table-change messages.
#include "event_db.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Gives each test its own camera root. CAMERA_ROOT must be set before any table call, because the
// configuration file these tests write exists only under that directory.
class Tables : public ::testing::Test {
protected:
    void SetUp() override { setenv("CAMERA_ROOT", root.path().c_str(), 1); }
    void TearDown() override
    {
        // The tables are process-wide (g_tables), so entries left here would still be loaded when
        // the next test starts.
        evt_db_reset();
        unsetenv("CAMERA_ROOT");
    }
    void configure(const std::string &text) { write_file(root.file("/etc/device.conf"), text); }
    // A failed ASSERT in this helper returns from load() only. The calling test runs on and
    // reports its own failures against whatever the tables hold.
    void load(const std::string &text)
    {
        configure(text);
        ASSERT_EQ(evt_db_init(), 0);
    }

    TempDir root;
};

// Keeps the table's own order, so comparing the result checks the order of the events as well as
// which ones are loaded.
std::vector<int> loaded_events()
{
    std::vector<int> indices;
    for (const auto &event : g_tables.events)
        indices.push_back(event->index);
    return indices;
}

// An event that is not loaded gives an empty list, just like a loaded event without actions.
// Compare loaded_events() as well to tell the two apart.
std::vector<int> action_numbers(int event)
{
    std::vector<int> numbers;
    if (EventEntry *entry = evt_db_find_event(event))
        for (const auto &action : entry->actions)
            numbers.push_back(action.number);
    return numbers;
}

// actions_of_first belongs to the first index in events and is not compared when events is empty.
struct LoadCase {
    const char *name;
    const char *config;
    std::vector<int> events;
    std::vector<int> actions_of_first;
};

// Action numbers come from the key, not from the position in the list: with A0 as HTTP and A2 as
// media the list is {2}, although A2 is the only action kept. In the Telnet case A0 is kept, A1
// ends the reading, and the valid A2 and A3 are never reached, which leaves {0}.
const LoadCase kLoadCases[] = {
    {"Enabled=no is loaded, a Name without Enabled is not",
     "Event.MaxCnt=3\nEvent.Prifix=E\nEvent.E0.Enabled=no\nEvent.E0.Name=a\nEvent.E1.Name=b\nEvent.E2.Enabled=YES\n",
     {0, 2},
     {}},
    {"an unknown Protocol stops the later actions",
     "Event.MaxCnt=1\nEvent.Prifix=E\nEvent.E0.Enabled=yes\nEvent.E0.Actions.A0.Protocol=HW\n"
     "Event.E0.Actions.A1.Protocol=Telnet\nEvent.E0.Actions.A2.Protocol=FTP\nEvent.E0.Actions.A3.Protocol=SD\n",
     {0},
     {0}},
    {"HTTP actions are not kept, later ones are",
     "Event.MaxCnt=1\nEvent.Prifix=E\nEvent.E0.Enabled=yes\nEvent.E0.Actions.A0.Protocol=HTTP\n"
     "Event.E0.Actions.A2.Protocol=media\n",
     {0},
     {2}},
    {"events at or above Event.MaxCnt are not loaded",
     "Event.MaxCnt=1\nEvent.Prifix=E\nEvent.E0.Enabled=yes\nEvent.E1.Enabled=yes\n",
     {0},
     {}},
    {"a negative Event.MaxCnt reads as 0", "Event.MaxCnt=-3\nEvent.Prifix=E\nEvent.E0.Enabled=yes\n", {}, {}},
};

TEST_F(Tables, LoadTable)
{
    for (const LoadCase &c : kLoadCases) {
        // The cases run without a reset in between, so evt_db_init() must also replace what the
        // previous case loaded: {0, 2} from the first case has to become {0} in the second.
        load(c.config);
        EXPECT_EQ(loaded_events(), c.events) << c.name;
        // front() on an empty vector is undefined, and the negative MaxCnt case expects no events.
        if (!c.events.empty()) {
            EXPECT_EQ(action_numbers(c.events.front()), c.actions_of_first) << c.name;
        }
        EXPECT_GE(g_tables.event_count, 0) << c.name;
    }
}

TEST_F(Tables, ActionRecordsReadEveryKeyFresh)
{
    // Three actions of different types, each leaving out or spoiling some keys, show which
    // defaults apply. E0 is absent, so the event is looked up by its index 1 and not by its place
    // in the table.
    load("Event.MaxCnt=2\nEvent.Prifix=E\nEvent.E1.Enabled=yes\nEvent.E1.Name=Door\nEvent.E1.Input=IO0\n"
         "Event.E1.Actions.A0.Protocol=HW\nEvent.E1.Actions.A0.Output=5\nEvent.E1.Actions.A0.Unit=m\n"
         "Event.E1.Actions.A1.Protocol=Remote\nEvent.E1.Actions.A1.Path=/\nEvent.E1.Actions.A1.Media=none\n"
         "Event.E1.Actions.A2.Protocol=ftp\nEvent.E1.Actions.A2.Type=N\nEvent.E1.Actions.A2.Path=(null)\n");
    EventEntry *event = evt_db_find_event(1);
    ASSERT_NE(event, nullptr);
    EXPECT_STREQ(event->name, "Door");
    EXPECT_STREQ(event->trigger, "AlarmIn");
    // The size is asserted first because the indexing below is unchecked. std::get then checks the
    // type too, as it throws when the record holds another alternative.
    ASSERT_EQ(event->actions.size(), 3u);

    const auto &hw = std::get<HwActionParam>(event->actions[0].param);
    EXPECT_EQ(hw.output, 5);
    EXPECT_EQ(hw.duration, 0) << "an absent Duration must not take the Output read before it";
    EXPECT_EQ(hw.unit, kUnitMinutes);

    EXPECT_EQ(event->actions[1].type, kActionOos);
    const auto &oos = std::get<OosActionParam>(event->actions[1].param);
    // The path defaults differ by type: "/" becomes "defaultbucket" for this action, while
    // "(null)" becomes "/" for FTP.
    EXPECT_STREQ(oos.path, "defaultbucket");
    EXPECT_EQ(oos.medium, -1);

    const auto &ftp = std::get<FtpActionParam>(event->actions[2].param);
    EXPECT_EQ(ftp.common.notify, 1);
    EXPECT_STREQ(ftp.path, "/");
    // An absent Media reads as 0, unlike the explicit "none" above, which gives -1.
    EXPECT_EQ(ftp.medium, 0);
}

TEST_F(Tables, RecipientListsKeepFiveOfAtMost63Characters)
{
    const std::string long_address(80, 'r');
    // Count=7 is cut to 5, so E5 is dropped. The "(null)" in E1 reads as empty but keeps its slot,
    // and E2 and E3 are missing, yet E4 still lands in entries[4].
    load("Event.MaxCnt=1\nEvent.Prifix=E\nEvent.E0.Enabled=yes\nEvent.E0.Actions.A0.Protocol=SMTP\n"
         "Event.E0.Actions.A0.EmailTo.Count=7\nEvent.E0.Actions.A0.EmailTo.E0=" + long_address +
         "\nEvent.E0.Actions.A0.EmailTo.E1=(null)\nEvent.E0.Actions.A0.EmailTo.E4=fifth@x\n"
         "Event.E0.Actions.A0.EmailTo.E5=sixth@x\n");
    const auto &smtp = std::get<SmtpActionParam>(evt_db_find_event(0)->actions[0].param);
    EXPECT_EQ(smtp.to.count, 5);
    EXPECT_EQ(std::string(smtp.to.entries[0]), long_address.substr(0, 63));
    EXPECT_STREQ(smtp.to.entries[1], "");
    EXPECT_STREQ(smtp.to.entries[4], "fifth@x");
    EXPECT_EQ(smtp.cc.count, 0);
}

// Three servers under a MaxCnt of 4, which leaves exactly one id free. The tests below depend on
// that.
const char kServers[] = "EventServers.MaxCnt=4\n"
                        "EventServers.FTP.Count=2\nEventServers.FTP.MaxCnt=2\nEventServers.FTP.Prifix=F\n"
                        "EventServers.FTP.F0.Name=a\nEventServers.FTP.F0.Enabled=yes\nEventServers.FTP.F0.Password=p0\n"
                        "EventServers.FTP.F1.Name=b\nEventServers.FTP.F1.Enabled=no\n"
                        "EventServers.HTTP.Count=1\nEventServers.HTTP.MaxCnt=1\nEventServers.HTTP.Prifix=H\n"
                        "EventServers.HTTP.H0.Name=h\nEventServers.HTTP.H0.Address=http://x\n";

TEST_F(Tables, ServerIdsRunAcrossTypes)
{
    load(kServers);
    ASSERT_EQ(g_tables.servers.size(), 3u);
    // Ids are handed out in loading order: F0 gets 0, F1 gets 1 and H0 gets 2.
    EXPECT_EQ(evt_db_find_server(0)->type, kServerFtp);
    EXPECT_EQ(evt_db_find_server(1)->type, kServerFtp);
    EXPECT_EQ(evt_db_find_server(2)->type, kServerHttp);
    EXPECT_EQ(server_param_index(evt_db_find_server(1)->param), 1);
    EXPECT_EQ(std::get<FtpServerParam>(evt_db_find_server(0)->param).enabled, 1);
    EXPECT_STREQ(std::get<HttpServerParam>(evt_db_find_server(2)->param).address, "http://x");
    // Ids 0 to 2 are taken, so 3 is the smallest free one.
    EXPECT_EQ(action_get_nullserver_index(), 3);
}

TEST_F(Tables, EventChangesApplyAtOnce)
{
    const std::string config = "Event.MaxCnt=3\nEvent.Prifix=E\nEvent.E0.Enabled=yes\nEvent.E1.Enabled=yes\n"
                               "Event.E1.Name=first\n";
    load(config);
    action_handle_req_evt_param("ACTION: EVT_PARAM Remove=1");
    EXPECT_EQ(loaded_events(), (std::vector<int>{0}));
    action_handle_req_evt_param("ACTION: EVT_PARAM Add=1");
    EXPECT_EQ(loaded_events(), (std::vector<int>{0, 1}));

    // Rewriting the file changes nothing in the tables by itself; the Update message makes the
    // event read again. The appended line repeats a key, and its later value is the one expected.
    configure(config + "Event.E1.Name=second\n");
    action_handle_req_evt_param("ACTION: EVT_PARAM Update=1");
    EXPECT_STREQ(evt_db_find_event(1)->name, "second");

    action_handle_req_evt_param("ACTION: EVT_PARAM Add=3"); // at Event.MaxCnt: no scan would reach it
    action_handle_req_evt_param("ACTION: EVT_PARAM Update=40");
    action_handle_req_evt_param("ACTION: EVT_PARAM Remove=2"); // not loaded: nothing else changes
    EXPECT_EQ(loaded_events(), (std::vector<int>{0, 1}));
    // Ignored requests must not leave a mark pending either.
    EXPECT_EQ(g_tables.event_marks.update, 0u);
    EXPECT_EQ(g_tables.event_marks.remove, 0u);
}

TEST_F(Tables, ServerChangesWaitForTheirTypeExceptHttp)
{
    load(kServers);
    // Messages number servers within their type, whereas evt_db_find_server() takes the id across
    // types: HTTP server 0 is id 2 here.
    action_handle_req_server_param("ACTION: SERVER_PARAM Type=HTTP,Remove=0");
    EXPECT_EQ(evt_db_find_server(2), nullptr) << "HTTP applies at once";

    action_handle_req_server_param("ACTION: SERVER_PARAM Type=FTP,Remove=1");
    EXPECT_NE(evt_db_find_server(1), nullptr) << "FTP waits for the next FTP action";
    // Called directly in place of an FTP action, which would otherwise trigger the pending
    // changes.
    evt_db_server_apply_changes(kServerFtp);
    EXPECT_EQ(evt_db_find_server(1), nullptr);

    // Remove then Add is an update: the entry stays and a password gone from the store
    // reads empty.
    configure(std::string(kServers) + "EventServers.FTP.F0.Password=\n");
    action_handle_req_server_param("ACTION: SERVER_PARAM Type=FTP,Remove=0");
    action_handle_req_server_param("ACTION: SERVER_PARAM Type=FTP,Add=0");
    // The pointer is taken before the changes are applied, so the comparison below shows that the
    // entry was updated in place and not replaced.
    ServerEntry *kept = evt_db_find_server(0);
    evt_db_server_apply_changes(kServerFtp);
    ASSERT_EQ(evt_db_find_server(0), kept);
    EXPECT_STREQ(std::get<FtpServerParam>(kept->param).password, "");

    // Add takes the smallest free id; with every id taken the new server gets MaxCnt.
    action_handle_req_server_param("ACTION: SERVER_PARAM Type=FTP,Add=1");
    // No apply call is needed here: a newly added server appears at once, even for FTP. Ids 1 and
    // 2 are free after the removals, so it gets 1.
    ASSERT_NE(evt_db_find_server(1), nullptr);
    EXPECT_EQ(evt_db_find_server(1)->type, kServerFtp);
    // The three additions take id 2, then 3, then 4, the last being EventServers.MaxCnt itself
    // because 0 to 3 are in use.
    action_handle_req_server_param("ACTION: SERVER_PARAM Type=HTTP,Add=0");
    action_handle_req_server_param("ACTION: SERVER_PARAM Type=HTTP,Add=1");
    action_handle_req_server_param("ACTION: SERVER_PARAM Type=HTTP,Add=2");
    EXPECT_NE(evt_db_find_server(2), nullptr);
    EXPECT_NE(evt_db_find_server(3), nullptr);
    EXPECT_NE(evt_db_find_server(4), nullptr);

    // An unknown type, an empty type and the number 32 must all leave the table size unchanged.
    const std::size_t before = g_tables.servers.size();
    action_handle_req_server_param("ACTION: SERVER_PARAM Type=Telnet,Add=1");
    action_handle_req_server_param("ACTION: SERVER_PARAM Type=,Add=1");
    action_handle_req_server_param("ACTION: SERVER_PARAM Type=FTP,Add=32");
    EXPECT_EQ(g_tables.servers.size(), before);
}

} // namespace

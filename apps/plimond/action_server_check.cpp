// Server checks (the web interface's "server tests": can the FTP, e-mail or CIFS server be
// reached?) started by the web interface ("ACTION: SERVER_TEST"), their status
// ("ACTION: GET_SERVER_TEST_STATUS"), and the helper scripts' results
// ("ACTION: SERVER_RETURN") of checks and of FTP and e-mail actions.
#include "action_handlers.h"

#include "action_jobs.h"
#include "action_message.h"
#include "action_result.h"
#include "action_spawn.h"
#include "action_timeout.h"
#include "camera_log.h"
#include "camera_root.h"
#include "event_db.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The values index kStatusWords, so both must keep the same order.
enum TestStatus { kNoTest = 0, kTestWaiting = 1, kTestSuccess = 2, kTestFail = 3 };
constexpr const char *kStatusWords[] = {"no test", "Waiting", "Success", "Fail"};
// A status reply has exactly this many bytes, whatever the word's length.
constexpr std::size_t kStatusReplySize = 128;

// The position of an entry in kTests is also its index in g_test_status.
struct ServerTest {
    const char *name;     // the Test and Get item's value
    int eid;              // the reserved event number of its results
    const char *job;      // the job file
    const char *script;
    const char *function; // for the logs
    JobText (*build)(const char *message);
};

// Items of a test request: present ones only, at most `size` - 1 characters each.
struct TestItems {
    const char *message;
    // When the item is absent, value keeps its old content, so callers must look at the return
    // value first. A size above 130 is limited to the local buffer.
    bool get(const char *key, std::string &value, std::size_t size = 128) const
    {
        char text[130];
        if (action_req_get_param(message, key, text, std::min(size, sizeof text)) != 0)
            return false;
        value = text;
        return true;
    }
};

JobText build_ftp(const char *message)
{
    const TestItems items{message};
    JobText job;
    std::string value;
    // Each pair maps the request's item name to the name used in the job file; an absent item
    // leaves its line out.
    for (const auto &[key, line] : {std::pair{"Address", "host"}, {"Port", "port"}, {"Login", "user"}, {"Password", "pass"}})
        if (items.get(key, value))
            job.quoted(line, value);
    // Only the exact word "yes" selects PASV. Any other value gives PORT, and without the item
    // there is no mode line.
    if (items.get("Passive", value))
        job.quoted("mode", value == "yes" ? "PASV" : "PORT");
    job.quoted("path", items.get("Path", value) ? value : "/");
    // The file the test uploads: created empty, never through a link.
    const int fd = open(camera_path("/tmp/test.txt").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    job.raw("uploadFiles=\"/tmp/test.txt\"\n");
    // The Eid must equal this test's eid in kTests, because take_test_result finds the test by
    // that number.
    job.quoted("Eid", "50").quoted("Aid", "0").quoted("SCK", "/tmp/iaction.sck");
    return job;
}

JobText build_smtp(const char *message)
{
    const TestItems items{message};
    JobText job;
    std::string value;
    job.raw("encoding=UTF-8\n");
    // A size of 129 admits 128 characters plus the terminator, one more than the default of get.
    if (items.get("FromEmail", value, 129))
        job.plain("from", value);
    // The texts themselves: a backslash before " and before \ keeps them readable back.
    if (items.get("Subject", value, 129))
        job.plain("subject", job_escape(value, "\"\\"));
    if (items.get("Message", value, 129))
        job.plain("message", job_escape(value, "\"\\"));
    job.raw("recipients=");
    if (items.get("EmailTo", value, 129))
        job.entry(value, ',', false);
    // The mail test sends no attachment, so this line stays empty.
    job.raw("\nattach=\n");
    for (const auto &[key, line] : {std::pair{"MailServer1", "host"}, {"Port", "port"}, {"UserName", "username"},
                                    {"Password", "password"}})
        if (items.get(key, value, 129))
            job.plain(line, value);
    job.raw("timeout=60\n");
    // The request supplies the word itself here, whereas action_alarmOut_smtp derives it from a
    // number.
    if (items.get("Security", value, 129))
        job.plain("security", value);
    job.plain("Eid", "60").plain("Aid", "0").plain("SCK", "/tmp/iaction.sck");
    VLOG(0, "total smtpcmd len=%zu\n", job.text().size());
    return job;
}

JobText build_cifs(const char *message)
{
    const TestItems items{message};
    JobText job;
    std::string value;
    // This job file uses the request's item names unchanged.
    for (const char *key : {"IPAddress", "UserName", "Password", "Path", "Workgroup"})
        if (items.get(key, value))
            job.quoted(key, value);
    job.quoted("Eid", "70").quoted("Aid", "0").quoted("SCK", "/tmp/iaction.sck");
    return job;
}

// The numbers 50, 60 and 70 are reserved. A returned result is compared with them before the event
// table is searched, so a result carrying one of them never reaches an event's action.
constexpr ServerTest kTests[] = {
    {.name = "FTP", .eid = 50, .job = "/tmp/evtftp.txt", .script = "/etc/init.d/ftp.sh",
     .function = "action_test_ftpc", .build = build_ftp},
    {.name = "SMTP", .eid = 60, .job = "/tmp/evtsmtp.txt", .script = "/etc/init.d/msmtp.sh",
     .function = "action_test_smtp", .build = build_smtp},
    {.name = "CIFS", .eid = 70, .job = "/tmp/cifs_test.txt", .script = "/etc/init.d/cifs_test.sh",
     .function = "action_test_cifs", .build = build_cifs},
};

// One status per entry of kTests, held in memory only, so after a restart each reads "no test".
int g_test_status[std::size(kTests)] = {};

// The test that item `key` names, or null (logged with the handler's name).
const ServerTest *requested_test(const char *message, const char *key, const char *handler, int line)
{
    char name[128];
    // A missing item becomes an empty name, which matches no test and is logged in the same way as
    // an unknown one.
    if (action_req_get_param(message, key, name, sizeof name) != 0)
        name[0] = '\0';
    for (const ServerTest &test : kTests)
        if (std::strcmp(test.name, name) == 0)
            return &test;
    VLOG(kLogAlways, "#Error(%s,%d): unknown action=%s\n", handler, line, name);
    return nullptr;
}

// The argument must refer to an element of kTests itself; the address of a copy would give a
// meaningless index.
int index_of(const ServerTest &test) { return static_cast<int>(&test - kTests); }

// Returns -1 for a missing item, and 0 for a value that does not begin with a number, as strtol
// does.
int read_number(const char *message, const char *key)
{
    char value[128];
    if (action_req_get_param(message, key, value, sizeof value) != 0)
        return -1;
    return static_cast<int>(std::strtol(value, nullptr, 10));
}

// A test's result: its status, and its job file (credentials) removed.
bool take_test_result(int eid, const char *result)
{
    for (const ServerTest &test : kTests) {
        if (test.eid != eid)
            continue;
        // Only the exact word "Success" counts as success; any other result is a failure.
        g_test_status[index_of(test)] = std::strcmp(result, "Success") == 0 ? kTestSuccess : kTestFail;
        unlink(camera_path(test.job).c_str());
        return true;
    }
    return false;
}

} // namespace

// Starts a check without waiting for it. The script reports later with SERVER_RETURN and the
// test's reserved event number, and take_test_result then stores the outcome that a status request
// reads.
void action_handle_req_do_test(const char *message, int)
{
    const ServerTest *test = requested_test(message, "Test", "action_handle_req_do_test", __LINE__);
    if (test == nullptr)
        return;
    // Building can have a side effect: build_ftp also creates the empty file that the script
    // uploads.
    const JobText job = test->build(message);
    // Replaces the outcome of an earlier run at once, so a status request during this check does
    // not report the old one.
    g_test_status[index_of(*test)] = kTestWaiting;
    if (!job.valid()) {
        VLOG(kLogAlways, "%s: a value of the test holds a control character\n", test->function);
        g_test_status[index_of(*test)] = kTestFail;
        return;
    }
    if (!action_test_job_write(test->job, job.text())) {
        VLOG(0, "%s,create file error!\n", test->function);
        return;
    }
    action_spawn_script(test->script, {test->job});
}

void action_handle_req_get_test_status(const char *message, int fd)
{
    const ServerTest *test = requested_test(message, "Get", "action_handle_req_get_test_status", __LINE__);
    if (test == nullptr)
        return;
    // Descriptor 0 stands for no connection, as in the server's slots, so there is nobody to
    // answer.
    if (fd == 0)
        return;
    char reply[kStatusReplySize] = {};
    // The buffer is zeroed and its last byte is held back, so the word is terminated and zeros
    // fill the rest: "Waiting" uses 7 of the 128 bytes.
    std::strncpy(reply, kStatusWords[g_test_status[index_of(*test)]], sizeof reply - 1);
    // MSG_NOSIGNAL turns a peer that has already closed into an error return; without it SIGPIPE
    // would end the daemon by default.
    if (send(fd, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply))
        VLOG(kLogAlways, "#Error(%s,%d): write to unix socket error!\n", "action_handle_req_get_test_status", __LINE__);
}

// Takes the result of a check or of an action. Checks are tried first, by their reserved event
// numbers; otherwise the event and action must both exist, or the message is logged and dropped.
void action_handle_req_server_return(const char *message, int)
{
    char result[128];
    if (action_req_get_param(message, "Return", result, sizeof result) != 0)
        return;
    const int e = read_number(message, "Eid");
    const int a = read_number(message, "Aid");
    if (take_test_result(e, result))
        return;
    EventEntry *event = evt_db_find_event(e);
    if (event == nullptr) {
        VLOG(kLogAlways, "#Error(%s,%d): unknown eid=%d\n", "action_handle_req_server_return", __LINE__, e);
        return;
    }
    EventAction *action = evt_db_find_action(*event, a);
    if (action == nullptr) {
        VLOG(kLogAlways, "#Error(%s,%d): unknown aid=%d\n", "action_handle_req_server_return", __LINE__, a);
        return;
    }
    // Timer and job are cleared before the state is examined, so they go even when the action is
    // no longer waiting.
    action_timeout_clear(e, a);
    action_job_discard(e, a);
    // A result that comes after the action left the waiting state is dropped, so it does not
    // produce a second answer.
    if (event->states[a] != kActionWaiting)
        return;
    event->states[a] = kActionIdle;
    // On success the script's own text is passed on, from the first "Return" to the end of the
    // message. The search is case-sensitive, so the capitals in SERVER_RETURN do not match. Other
    // outcomes get one fixed text.
    if (std::strcmp(result, "Success") == 0)
        action_send_result(e, a, action->type, std::strstr(message, "Return"));
    else
        action_send_result(e, a, action->type, "Return=Fail,Desc=Fail;00001;unknown fail");
}

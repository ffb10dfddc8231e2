// "ACTION: ACTION_OP" and "MEDIA: ACTION_RET": starting an action by its type, the alarm
// output, recording and object-storage executors, and the recording results.
#include "action_exec.h"

#include "action_handlers.h"
#include "action_jobs.h"
#include "action_message.h"
#include "action_result.h"
#include "action_timeout.h"
#include "camera_log.h"
#include "camera_root.h"
#include "config_store.h"
#include "control.h"
#include "gpio_util.h"
#include "plimond.h"
#include "unique_fd.h"
#include "unix_socket.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>

namespace {

constexpr const char *kKorrelSocket = "/tmp/korrel.sck";

// Returns -1 for a missing key or a number outside the int range. With a 64-bit long, 4294967297
// gives -1, where a plain cast would turn it into id 1. Text without leading digits gives 0, as
// strtol does.
int read_number(const char *message, const char *key)
{
    char value[128];
    if (action_req_get_param(message, key, value, sizeof value) != 0)
        return -1;
    long n = std::strtol(value, nullptr, 10);
    return n < INT32_MIN || n > INT32_MAX ? -1 : static_cast<int>(n); // no id wraps onto another
}

} // namespace

// Calculates in 64 bits before narrowing: 600000 hours are 2160000000 seconds, more than an int
// holds, and come out as 2147483647. An unknown unit gives 0 whatever the count.
int action_duration_seconds(const HwActionParam &p)
{
    int64_t seconds = 0;
    switch (p.unit) {
    case kUnitSeconds: seconds = p.duration; break;
    case kUnitMinutes: seconds = int64_t{p.duration} * 60; break;
    case kUnitHours: seconds = int64_t{p.duration} * 3600; break;
    default: return 0;
    }
    return static_cast<int>(std::clamp<int64_t>(seconds, INT32_MIN, INT32_MAX));
}

namespace {

// Marks the action as waiting before its time-out is armed. action_handle_req_media_return()
// passes on a recording's result only while this state is set.
void wait_for_result(EventEntry &event, int a, int64_t timeout_us)
{
    event.states[a] = kActionWaiting;
    action_handle_set_timeout(timeout_us, event.index, a);
}

// Picks the executor by action type; each std::get relies on the record type that read_param()
// chose. Only executors that return true leave the action waiting with a time-out, the others send
// their result themselves. file_path and mount_path may be null.
void run_action(EventEntry &event, EventAction &action, const char *file_path, const char *mount_path)
{
    // a is the configured action number, which indexes event.states, and not a position in
    // event.actions.
    const int e = event.index, a = action.number;
    switch (action.type) {
    case kActionFtp:
        evt_db_server_apply_changes(kServerFtp);
        if (action_alarmOut_ftpc(e, a, std::get<FtpActionParam>(action.param), file_path))
            wait_for_result(event, a, kKeepAliveUs);
        break;
    case kActionSmtp:
        evt_db_server_apply_changes(kServerSmtp);
        if (action_alarmOut_smtp(e, a, std::get<SmtpActionParam>(action.param), file_path))
            wait_for_result(event, a, kKeepAliveUs);
        break;
    case kActionHw: action_alarmOut_hw(e, a, std::get<HwActionParam>(action.param)); break;
    case kActionSd:
    case kActionUsb:
    case kActionCifs:
        action_alarmOut_storage(event, a, action.type, std::get<StorageActionParam>(action.param), file_path,
                                mount_path);
        break;
    case kActionMedia: {
        const auto &p = std::get<MediaActionParam>(action.param);
        if (action_alarmOut_media(e, a, p)) {
            const int post = action_get_post_event_time(p.medium);
            // The wait is never shorter than the keep-alive time, so a post-event time of 0 or -1
            // (store not readable) falls back to it. The product is taken in 64 bits because 3600
            // seconds are already 3600000000 microseconds, too many for an int.
            wait_for_result(event, a, post > kKeepAliveSeconds ? int64_t{post} * 1'000'000 : kKeepAliveUs);
        }
        break;
    }
    case kActionOos:
        evt_db_server_apply_changes(kServerOos);
        action_alarmOut_oos(e, a, action.type);
        break;
    default: break;
    }
}

} // namespace

// Opens the configuration store on each call instead of using a value kept from loading.
int action_get_post_event_time(int medium)
{
    ConfigStore store;
    if (!store.ok())
        return -1;
    char key[64];
    std::snprintf(key, sizeof key, "Media.M%d.PostEventTime", medium);
    return store.number(key);
}

// A return of 0 from the GPIO request counts as success. The result goes out at once either way,
// so this action needs no time-out, and the LED step follows even when the port could not be set.
void action_alarmOut_hw(int e, int a, const HwActionParam &p)
{
    char text[128];
    if (gpio_util_set_status(p.output, 1, action_duration_seconds(p)) == 0)
        std::snprintf(text, sizeof text, "Return=Success,Desc=Port=%d", p.output);
    else
        std::snprintf(text, sizeof text, "Return=Fail,Desc=Fail;00002;can not set up Port;%d", p.output);
    action_send_result(e, a, kActionHw, text);

    // The camera's event LED of this output. Called directly: a message to our own socket
    // would wait for this very loop to accept it.
    char value[32];
    // Outputs are numbered after the alarm inputs, so the inputs are subtracted: with 4 inputs,
    // output 5 gives "L1:/".
    std::snprintf(value, sizeof value, "L%d:/", p.output - g_action_settings.alarm_inputs);
    VLOG(2, "hw->Output = %d, act_str = Action=%s\n", p.output, value);
    control_do_system_action(value);
}

bool action_alarmOut_media(int e, int a, const MediaActionParam &p)
{
    char text[1024];
    // The fixed arguments 2, 0 and 1 fill the count and the key numbers, giving
    // "StorageCount=2,Storage0=...,Storage1=...".
    std::snprintf(text, sizeof text,
                  "MEDIA: ACTION_OP Socket=%s,Eid=%d,Mid=%d,Aid=%d,StorageCount=%d,Storage%d=%d,Storage%d=%d,"
                  "Path=%s,Media=Start",
                  "/tmp/iaction.sck", e, p.medium, a, 2, 0, p.storage[0], 1, p.storage[1], p.path);
    const std::string path = camera_socket_path(kKorrelSocket);
    UniqueFd fd(path.empty() ? -1 : unix_socket_connect(path.c_str()));
    const std::size_t length = std::strlen(text);
    // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE that would
    // end the process. A partly sent message counts as failed too. The failure is only logged, and
    // the time-out armed by run_action() covers the missing answer.
    if (fd.get() <= 0 || send(fd.get(), text, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
        VLOG(kLogAlways, "Send command to korrel fail\n");
    return true;
}

void action_alarmOut_oos(int e, int a, int type)
{
    // The loop only writes one log line for each object-storage server; the failed result below is
    // sent once, even when there is no such server.
    for (int id = 0; id < g_tables.server_count; ++id)
        if (const ServerEntry *server = evt_db_find_server(id); server != nullptr && server->type == kServerOos)
            VLOG(kLogAlways, "Not enable FEATURE_OOS_J?\n");
    action_send_result(e, a, type, "Return=Fail,");
}

void action_handle_req_do_op(const char *message, int)
{
    char socket[128], what[16], file_path[128], mount_path[64], mid[16], type[16];
    action_req_get_param(message, "Socket", socket, sizeof socket); // results go to the event daemon all the same
    action_req_get_param(message, "Mid", mid, sizeof mid);
    action_req_get_param(message, "Type", type, sizeof type);
    const int e = read_number(message, "Eid");
    const int a = read_number(message, "Aid");
    // Without an Action item the request is dropped silently, and so is any word other than
    // "Abort" or "Start".
    if (action_req_get_param(message, "Action", what, sizeof what) != 0)
        return;
    if (std::strcmp(what, "Abort") == 0) {
        VLOG(kLogAlways, "There is a bug !! Please fix me\n\n");
        return;
    }
    if (std::strcmp(what, "Start") != 0)
        return;
    // Both paths are optional. An absent one is handed on as a null pointer, which keeps it apart
    // from one that was sent empty.
    const bool has_file_path = action_req_get_param(message, "FilePath", file_path, sizeof file_path) == 0;
    const bool has_mount_path = action_req_get_param(message, "MountPath", mount_path, sizeof mount_path) == 0;
    EventEntry *event = evt_db_find_event(e);
    EventAction *action = event != nullptr ? evt_db_find_action(*event, a) : nullptr;
    if (action == nullptr) {
        VLOG(0, "ACTION_OP for unknown event %d action %d\n", e, a);
        return;
    }
    run_action(*event, *action, has_file_path ? file_path : nullptr, has_mount_path ? mount_path : nullptr);
}

void action_handle_req_media_return(const char *message, int)
{
    char eid[129], aid[129], mid[129], result[129];
    if (action_req_get_param(message, "Return", result, sizeof result) != 0)
        return;
    action_req_get_param(message, "Mid", mid, sizeof mid);
    // A missing id counts as 0 here, whereas action_handle_req_do_op() reads it as -1.
    const int e = action_req_get_param(message, "Eid", eid, sizeof eid) == 0 ? std::atoi(eid) : 0;
    const int a = action_req_get_param(message, "Aid", aid, sizeof aid) == 0 ? std::atoi(aid) : 0;
    EventEntry *event = evt_db_find_event(e);
    EventAction *action = event != nullptr ? evt_db_find_action(*event, a) : nullptr;
    if (action == nullptr)
        return;
    // Clears the time-out before looking at the state, so a repeated report for a known action
    // also clears it. The forwarded text starts at the first "Return" in the message and runs to
    // its end.
    action_timeout_clear(e, a);
    // The recording stays Waiting: korrel may report the same clip more than once.
    if (event->states[a] == kActionWaiting)
        action_send_result(e, a, action->type, std::strstr(message, "Return"));
}

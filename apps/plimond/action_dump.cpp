// The state dump on SIGUSR2: every loaded event's action states and every event server.
#include "event_db.h"

#include "camera_log.h"

#include <cinttypes>

namespace {

const char *state_name(int state)
{
    switch (state) {
    case kActionIdle: return "Idle";
    case kActionWaiting: return "Waiting";
    case kActionSuccess: return "Success";
    case kActionFail: return "Fail";
    default: return "Unknown";
    }
}

// The answer depends on which record the param variant holds, not on server.type. Only FTP and
// SMTP records are asked for their enabled flag; a server with another record prints "Unknown".
const char *enabled_name(const ServerEntry &server)
{
    if (const auto *ftp = std::get_if<FtpServerParam>(&server.param))
        return ftp->enabled ? "Enable" : "Disable";
    if (const auto *smtp = std::get_if<SmtpServerParam>(&server.param))
        return smtp->enabled ? "Enable" : "Disable";
    return "Unknown";
}

} // namespace

// Treats ids as running from 0 to the table's count less one, and skips an id for which the lookup
// finds nothing.
void action_dump_state()
{
    VLOG_RAW(kLogAlways, "event action state: \n");
    for (int n = 0; n < g_tables.event_count; ++n) {
        const EventEntry *event = evt_db_find_event(n);
        if (event == nullptr)
            continue;
        // Walks every state slot by action number, so a number without a configured action is
        // printed too.
        for (int a = 0; a < kActionsPerEvent; ++a)
            VLOG_RAW(kLogAlways, "(%d) %s, \n", a, state_name(event->states[a]));
    }
    VLOG_RAW(kLogAlways, "\n");
    VLOG_RAW(kLogAlways, "event Server: \n");
    for (int id = 0; id < g_tables.server_count; ++id) {
        const ServerEntry *server = evt_db_find_server(id);
        if (server == nullptr)
            continue;
        VLOG_RAW(kLogAlways, "(%d) %s %s,0x%" PRIxPTR "\n", id, server_type_name(server->type), enabled_name(*server),
                 reinterpret_cast<uintptr_t>(server));
    }
}

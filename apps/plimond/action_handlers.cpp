// The request handlers. Running configured actions, server tests and their results is not
// built yet: those handlers log the request and do nothing else.
#include "action_handlers.h"

#include "action_message.h"
#include "action_spawn.h"
#include "camera_log.h"
#include "event_db.h"
#include "control.h"

namespace {

void log_unhandled(const char *what, const char *message)
{
    VLOG(0, "%s: not handled yet: %s\n", what, message);
}

} // namespace

void action_handle_req_do_op(const char *message, int) { log_unhandled("ACTION_OP", message); }

void action_handle_req_sys_do_op(const char *message, int)
{
    char action[128];
    if (action_req_get_param(message, "Action", action, sizeof action) != 0)
        return;
    VLOG(1, "%s:Action=%s\n", "action_handle_req_sys_do_op", action);
    control_do_system_action(action);
}

void action_handle_req_evt_param_head(const char *message, int) { action_handle_req_evt_param(message); }

void action_handle_req_server_param_head(const char *message, int) { action_handle_req_server_param(message); }

void action_handle_req_server_return(const char *message, int) { log_unhandled("SERVER_RETURN", message); }

void action_handle_req_do_test(const char *message, int) { log_unhandled("SERVER_TEST", message); }

void action_handle_req_get_test_status(const char *message, int)
{
    log_unhandled("GET_SERVER_TEST_STATUS", message);
}

void action_handle_req_wps(const char *, int)
{
    action_spawn_script("/etc/init.d/networking-ra0_co.sh", {"wps_pbc"});
}

void action_handle_req_media_return(const char *message, int) { log_unhandled("MEDIA: ACTION_RET", message); }

// The request handlers of system actions, table changes and the wireless button. Actions
// and their results: action_exec.cpp; server tests: action_server_check.cpp.
#include "action_handlers.h"

#include "action_message.h"
#include "action_spawn.h"
#include "camera_log.h"
#include "event_db.h"
#include "control.h"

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

void action_handle_req_wps(const char *, int)
{
    action_spawn_script("/etc/init.d/networking-ra0_co.sh", {"wps_pbc"});
}


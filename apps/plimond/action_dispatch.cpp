#include "action_dispatch.h"

#include "action_handlers.h"
#include "action_message.h"

#include <cstring>

namespace {

// A head counts only at the very start of the text: a value inside a message (a file name
// that korrel echoes in its result, a server's answer) may hold another head's words, and
// must never pick the handler.
constexpr ActionRequestHandler kHandlers[] = {
    {.head = "ACTION: ACTION_OP", .name = "action_handle_req_do_op", .handle = action_handle_req_do_op},
    {.head = "ACTION: SYSTEM_ACTION_OP", .name = "action_handle_req_sys_do_op", .handle = action_handle_req_sys_do_op},
    {.head = "ACTION: EVT_PARAM", .name = "action_handle_req_evt_param", .handle = action_handle_req_evt_param_head},
    {.head = "ACTION: SERVER_PARAM", .name = "action_handle_req_server_param",
     .handle = action_handle_req_server_param_head},
    {.head = "ACTION: SERVER_RETURN", .name = "action_handle_req_server_return",
     .handle = action_handle_req_server_return},
    {.head = "ACTION: SERVER_TEST", .name = "action_handle_req_do_test", .handle = action_handle_req_do_test},
    {.head = "ACTION: GET_SERVER_TEST_STATUS", .name = "action_handle_req_get_test_status",
     .handle = action_handle_req_get_test_status},
    {.head = "ACTION: WPS_OP", .name = "action_handle_req_wps", .handle = action_handle_req_wps},
    {.head = "MEDIA: ACTION_RET", .name = "action_handle_req_media_return", .handle = action_handle_req_media_return},
};

} // namespace

const ActionRequestHandler *action_find_handler(const char *message)
{
    if (message == nullptr)
        return nullptr;
    for (const auto &handler : kHandlers)
        if (action_message_has_head(message, handler.head))
            return &handler;
    return nullptr;
}

void action_handle_req(const char *message, int fd)
{
    if (const ActionRequestHandler *handler = action_find_handler(message))
        handler->handle(message, fd);
}

#include "action_dispatch.h"

#include "action_handlers.h"

#include <cstring>

namespace {

// "ACTION: SYSTEM_ACTION_OP" does not contain "ACTION: ACTION_OP", so the order below only
// matters for texts that carry several heads.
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
        if (std::strstr(message, handler.head) != nullptr)
            return &handler;
    return nullptr;
}

void action_handle_req(const char *message, int fd)
{
    if (const ActionRequestHandler *handler = action_find_handler(message))
        handler->handle(message, fd);
}

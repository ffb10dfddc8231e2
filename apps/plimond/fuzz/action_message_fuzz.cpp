// libFuzzer target: one message as plimond's request server reads it (at most 1,023
// bytes, cut at its first NUL): the dispatcher's head test against every head, the item
// reader with each key and limit the handlers use, the GPIO reply reader and the writer
// composing a result around the message. A value never runs past its limit, a head is
// found only at the start, and a composed message never passes 511 characters.
#include "action_message.h"
#include "action_types.h"
#include "gpio_util.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr const char *kHeads[] = {"ACTION: ACTION_OP",      "ACTION: SYSTEM_ACTION_OP", "ACTION: EVT_PARAM",
                                  "ACTION: SERVER_PARAM",   "ACTION: SERVER_RETURN",    "ACTION: SERVER_TEST",
                                  "ACTION: GET_SERVER_TEST_STATUS", "ACTION: WPS_OP",   "MEDIA: ACTION_RET"};
constexpr const char *kKeys[] = {"Action", "Aid",     "Eid",    "FilePath", "Mid",   "MountPath", "Return",
                                 "Socket", "Type",    "Path",   "Direction", "Update", "Add",      "Remove",
                                 "Test",   "Get",     "Protocol", "Status_Ret", "", " ", "="};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string message(reinterpret_cast<const char *>(data), size < 1023 ? size : 1023);
    message.resize(std::strlen(message.c_str()));
    const char *text = message.c_str();

    for (const char *head : kHeads) {
        bool has = action_message_has_head(text, head);
        if (has != (message.compare(0, std::strlen(head), head) == 0))
            __builtin_trap();
    }
    for (const char *key : kKeys) {
        for (std::size_t limit : {std::size_t{2}, std::size_t{16}, std::size_t{128}, std::size_t{129}}) {
            char out[130];
            std::memset(out, 'x', sizeof out);
            if (action_req_get_param(text, key, out, limit) == 0 && std::strlen(out) >= limit)
                __builtin_trap();
        }
        char reply[129];
        if (gpio_util_get_param(text, key, reply) == 0 && std::strlen(reply) > 128)
            __builtin_trap();
        action_type_from_protocol(text);
        server_type_from_name(text);
    }
    char composed[512];
    int length = action_compose_message(composed, "ACTION: ACTION_RET ", 1, 2, 3, text);
    if (length < 0 || length > 511 || std::strlen(composed) != static_cast<std::size_t>(length))
        __builtin_trap();
    return 0;
}

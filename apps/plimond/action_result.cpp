/*
 * Hands each action result to the installed sink, or to the event daemon's socket when no sink is
 * set.
 */
#include "action_result.h"

#include "action_message.h"

namespace {
ActionResultSink g_sink = nullptr;
}

void action_send_result(int e, int a, int type, const char *text)
{
    if (g_sink != nullptr) {
        g_sink(e, a, type, text);
        return;
    }
    action_send_message("/tmp/event.sck", "ACTION: ACTION_RET ", e, a, type, text);
}

void action_set_result_sink(ActionResultSink sink) { g_sink = sink; }

// Results of actions: every one goes to the event daemon's "/tmp/event.sck" as
// "ACTION: ACTION_RET Eid=<e>,Aid=<a>,Protocol=<type>," followed by the result text.
#pragma once

void action_send_result(int e, int a, int type, const char *text);

// Tests take the results in place of the socket (null: the socket again).
using ActionResultSink = void (*)(int e, int a, int type, const char *text);
void action_set_result_sink(ActionResultSink sink);

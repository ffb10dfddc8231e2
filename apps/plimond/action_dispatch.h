// Routing of one request by its head. A head is found as a plain substring anywhere in
// the text; the heads are tried in table order and the first found wins.
#pragma once

struct ActionRequestHandler {
    const char *head;
    const char *name; // the handler's name, for logs and tests
    void (*handle)(const char *message, int fd);
};

// The handler whose head occurs in message, or null when none does.
const ActionRequestHandler *action_find_handler(const char *message);
// Runs the handler of message (fd: the request's connection, for the one head that is
// answered on it). Other texts are ignored.
void action_handle_req(const char *message, int fd);

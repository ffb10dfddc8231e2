// Routing of one request by its head. A head counts only where the text starts with it;
// text after the head (items and their values) never selects a handler.
#pragma once

struct ActionRequestHandler {
    const char *head;
    const char *name; // the handler's name, for logs and tests
    void (*handle)(const char *message, int fd);
};

// The handler whose head starts message, or null when none does.
const ActionRequestHandler *action_find_handler(const char *message);
// Runs the handler of message (fd: the request's connection, for the one head that is
// answered on it). Other texts are ignored.
void action_handle_req(const char *message, int fd);

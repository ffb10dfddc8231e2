// The request handlers that the dispatcher routes to.
#pragma once

// These share one signature so that the dispatcher's table can hold them as pointers. message is
// the whole request including its head, and a handler that does not answer on the connection
// ignores fd.
void action_handle_req_do_op(const char *message, int fd);
void action_handle_req_sys_do_op(const char *message, int fd);
void action_handle_req_evt_param_head(const char *message, int fd);
void action_handle_req_server_param_head(const char *message, int fd);
void action_handle_req_server_return(const char *message, int fd);
void action_handle_req_do_test(const char *message, int fd);
void action_handle_req_get_test_status(const char *message, int fd);
void action_handle_req_wps(const char *message, int fd);
void action_handle_req_media_return(const char *message, int fd);

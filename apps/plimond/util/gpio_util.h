// Client of the camera's GPIO daemon ("/tmp/gpiom.sck"): one connection per request,
// one text out, one reply in. Results: 0 (or a Get's Status_Ret) on success, otherwise
//   -1 no connection, -2 the request could not be written, -3 no reply within the
//   deadline, -4 the reply lacks the expected head, -5 it has no Return item,
//   -6 Return is not "sucess", -7 (queries) the asked item is missing.
#pragma once

#include <cstddef>

inline constexpr int kGpioFunctionPort = 8888; // the port number that names a line by function

int gpio_util_set_status(int port, int state, int duration);
int gpio_util_set_status_function(const char *name, int state, int duration);
int gpio_util_get_status_function(const char *name);
int gpio_util_set_status_direct(int port, int state);
int gpio_util_get_status_direct(int port);
int gpio_util_get_status_s1(int port);
int gpio_util_get_status_s0(int port);
int gpio_util_param_update(int n);
// Asks for item `key` of a port; its value (at most 128 characters) goes to out, cut to
// out_size; out is empty on any failure.
int gpio_util_query(int port, const char *key, char *out, std::size_t out_size);

// The exchange behind the operations: sends request, checks the reply for `head`,
// Return=sucess, and stores Status_Ret (0 when absent) in *status when status is set.
int gpio_util_request(const char *request, int *status, const char *head);
// The item reader applied to a reply, with room for 128 characters (out: 129 bytes).
int gpio_util_get_param(const char *reply, const char *key, char (&out)[129]);

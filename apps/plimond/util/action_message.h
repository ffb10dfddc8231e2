// The daemon's own service-message item reader and message writer.
#pragma once

#include <cstddef>

// Reads the value of item `key` from `text` into out (at most out_size - 1 characters,
// NUL-terminated). The key is the first plain occurrence anywhere in the text (also
// inside a longer word); it must be followed by blanks and exactly one '=' with blanks
// around it allowed. The value ends at ',', CR, LF or the end of the text.
// 0 when read (possibly empty), -1 when an argument is null, out_size < 2, the key is
// absent or not followed by a single '='.
int action_req_get_param(const char *text, const char *key, char *out, std::size_t out_size);

// True when `message` starts with `head`: a head counts only there, never inside the
// items (a value may hold any words, also those of another head).
bool action_message_has_head(const char *message, const char *head);

// Sends one message to the Unix socket at `socket_path` (a camera path): the head, then
// "Eid=%d," when eid >= 0, "Aid=%d," when aid >= 0, "Protocol=%s," when action_type names
// an action type, then `text`, at most 511 characters, without a NUL. Sends and connects
// give up after 3 s. 0 when written, -1 otherwise (logged).
int action_send_message(const char *socket_path, const char *head, int eid, int aid, int action_type,
                        const char *text);

// Composes the message action_send_message() sends into out (512 bytes); its length.
int action_compose_message(char (&out)[512], const char *head, int eid, int aid, int action_type, const char *text);

// The texts of the event listener's connection: the GET that keeps
// "/cgi-bin/event.cgi?get=event_status&response=trigger" open and its Digest answer.
#pragma once

#include "cgi_http.h"

#include <string>
#include <string_view>

inline constexpr const char *kEventPath = "/cgi-bin/event.cgi?get=event_status&response=trigger";

// The GET head, ending with its blank line; `host` is the camera's address text.
std::string event_get_head(std::string_view host);

// The head with the Authorization line for the camera's 401 `answer` (the SDK's fixed
// client nonce; the password is used as the HA1 when passwordIsHA1 is set). Empty when
// the challenge lacks qop, realm or nonce, or a value is longer than 255 characters.
std::string event_get_head_with_digest(std::string_view host, const CgiRequest &credentials,
                                       std::string_view answer, std::string_view clientNonce);

// What the status line of an answer says: a challenge (401), listening (200) or neither.
enum class EventAnswer { Challenge, Listening, Refused };
EventAnswer event_answer_kind(std::string_view answer);

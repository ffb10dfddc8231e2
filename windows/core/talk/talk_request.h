// The texts of the talk-back connection: the codec the camera's loudspeaker asks for, the
// endless POST to "/cgi-bin/transmit.cgi" and its Digest answer.
#pragma once

#include "cgi_http.h"

#include <string>
#include <string_view>

inline constexpr const char *kTalkPath = "/cgi-bin/transmit.cgi";
inline constexpr const char *kTalkCodecUri = "/cgi-bin/param.cgi?action=list&group=AudioOutput.A0.Codec";
inline constexpr std::size_t kTalkAnswerMax = 1023; // the rest of a longer answer is read and dropped

// The codec (SDK_CodecType) for the camera's answer to the codec query: "Type=PCM" gives
// L16, else "alaw" gives A-law, else mu-law (both case-sensitive).
int talk_codec_from_answer(std::string_view answer);

// The POST head, ending with its blank line; `host` is the camera's address text.
std::string talk_post_head(std::string_view host);

// The head with the Authorization line for the camera's 401 `answer`; `clientNonce` is the
// time in seconds. Empty when the challenge lacks qop, realm or nonce, or a value is
// longer than 255 characters.
std::string talk_post_head_with_digest(std::string_view host, const CgiRequest &credentials,
                                       std::string_view answer, unsigned long clientNonce);

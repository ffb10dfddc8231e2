// The "sxc" media source: a client of tavrind's video command socket and of the audio
// daemon's socket. The pure parts (request texts, the codec reply) are here for tests;
// the clock and the reboot behind the stall rule can be replaced by tests.
#pragma once

#include "media_source.h"

#include <ctime>
#include <string>

// The request text of a profile: its file's text, or the default text when the file is
// missing or empty. Empty `file_text` means no usable file.
std::string svc_profile_text(const std::string &file_text);
// What goes on the video connection: the profile text, "<Silent>1</Silent>" and a blank.
std::string svc_stream_request(const std::string &profile_text);
// The snapshot request, built whole whatever the profile text's length.
std::string svc_snapshot_request(const std::string &profile_text);

// Parses a codec reply (and the tags of the request text that name the codec and the
// audio) into `info`; `codec_name` gets the request's "codec" tag. -1 when the reply
// gives no usable frame rate (the request has failed).
int svc_parse_codec_reply(const char *reply, const char *request, StreamProfileInfo *info, char (&codec_name)[32]);

// Frames announcing 0 bytes or more than this are broken.
inline constexpr uint32_t kSvcMaxPayload = 8u << 20;

struct SvcHooks {
    time_t (*now)();    // seconds of the stall and reconnect rules
    void (*reboot)();   // runs when the video channel has been silent too long
};
// Replaces the hooks (nullptr members keep the defaults: time(), reboot and exit 255).
void media_source_svc_set_hooks(const SvcHooks &hooks);

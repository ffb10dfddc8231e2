// The texts of the video command protocol as the "sxc" source speaks it: the requests it
// sends and the codec reply it reads. Pure functions, for tests.
#pragma once

#include "media_source.h"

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

// Stream configuration: the stream profiles, the RTSP port, the client limit and the RTP
// port range, read from the device configuration through the configuration store, and the
// credential lookup in the password file.
//
// A read fills a staged copy and commits it only when the whole read succeeded, each
// profile record under its profile mutex. Reads are serialised by a reload lock of their
// own, so the main thread, the stream thread and the profile-update thread never
// interleave; the configuration lock that the intake takes is held only for the commit.
//
// A value the server or the encoder cannot use (a bit rate out of range, a picture size
// the encoder cannot make, a port that is not a number...) fails the read with a line
// naming its key and value, so the configuration in use stays as it was; values with a
// stated fallback or a clamp (client limit, frame rate above the capture rate) are used
// corrected, with a line saying so.
#pragma once

#include "stream_types.h"

struct cfg_node;

// Reads the configuration file at `path` (used as given) into info, up to ten attempts
// 100 ms apart; saves each configured profile's stream-profile file. 0 or -1.
int stream_config_read(StreamInfo *info, const char *path);
// The same for a reload of a running server, which also refuses a file without any
// StreamProfile key (an empty or foreign file would put every default in place).
int stream_config_reload(StreamInfo *info, const char *path);

int stream_config_xml_video(StreamProfile *profile, cfg_node *root, const char *prefix, int number);
int stream_config_xml_audio(StreamProfile *profile, cfg_node *root, const char *prefix, int number);
int stream_config_audio_source(cfg_node *root, const char *name);
int stream_config_multicast(StreamProfile *profile, cfg_node *root, int number);
int stream_config_rtp_range(StreamInfo *info, cfg_node *root);

// 0 with *id set, or -1 (unknown name or null argument) leaving *id unchanged.
int stream_config_codec_id(int32_t *id, const char *name);
// 0 video, 1 audio, -1 otherwise.
int Stream_Codec_Type(int32_t codec_id);

// Sets *found to 1 when `credential` stands in the password file behind some code field.
void stream_config_check_auth(StreamInfo *info, const char *credential, int *found);

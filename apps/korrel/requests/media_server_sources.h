// The recorder sessions and media that requests need: a profile's session task made on
// demand, the medium table's loading, and whether the daemon is needed at all.
#pragma once

struct MediaServer;

// Whether the daemon is needed: a loaded "VideoClip" or "SnapShot" medium, or else an
// enabled recording (an unreadable configuration counts as needed).
bool media_server_is_needed(const MediaServer &server);

// Makes sure a recorder session task of the profile exists and runs (sizes 0: sized for
// `pre_event` seconds, at least 10). 0, or -1 when the profile's task is shut down or
// cannot be made.
int media_server_add_media_source(MediaServer &server, int profile, unsigned video_size, unsigned audio_size,
                                  unsigned jpeg_size, int pre_event = 0);
// The same with default sizes for a request's stream profile; a negative profile is refused.
int media_server_find_media_source_by_index(MediaServer &server, int profile, int pre_event = 0);

// Loads medium `mid` into the server's table; a clip medium with a pre-event time gets its
// recorder session at once. 0 loaded, -1 not.
int media_server_db_update(MediaServer &server, int mid);

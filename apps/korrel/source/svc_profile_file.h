// The profile file "/tmp/profile<N>" that the stream server writes for each stream
// profile: the video request of the "sxc" source is its text, and a change of the file
// (watched through inotify on its folder) makes the source reload.
#pragma once

#include <string>

struct SvcSource;

// The camera path of the profile's file.
std::string svc_profile_path(int index);
// The file's first 1,024 bytes; `opened` tells whether it could be opened.
std::string svc_read_profile_file(int index, bool *opened);
// Starts the watch of the profile file's folder (none, and a log line, when it fails).
void svc_watch_profile(SvcSource *s);
// True when the pending events of the watch name the profile file (they are consumed).
bool svc_profile_changed(SvcSource *s);
// The request text of the video channel: the profile file as it is now. Events of the
// watch that came before this read are dropped (the read sees what they announced), so
// only a change after it makes the source reload. Empty while the stream server has not
// written the file: then nothing is asked for, since a request of our own making would
// take an encoder with settings that are not the profile's.
std::string svc_current_profile_text(SvcSource *s);

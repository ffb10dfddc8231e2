// The bounds that numbers and texts from requests and from the configuration meet before
// korrel uses them: stream profile numbers, event times, storage lists, reply sockets and
// text values that go back out in replies.
#pragma once

// Stream profiles are numbered from 0 below "StreamProfile.Count" (default and most 10,
// as the stream server reads it).
inline constexpr int kStreamProfileMax = 10;
// Pre- and post-event times are taken within 0 to these seconds: a pre-event time beyond
// what a ring holds (about 300 s) gives nothing more.
inline constexpr int kPreEventMaxSeconds = 300;
inline constexpr int kPostEventMaxSeconds = 86400;
// "Storage%d" items an action request is searched for: plimond sends two; a request of
// at most 511 bytes cannot hold many more.
inline constexpr int kActionStorageMax = 16;

// The number of stream profiles the configuration names ("StreamProfile.Count" of
// "/etc/device.conf", within 0 to kStreamProfileMax; 10 when absent or unreadable).
int stream_profile_count();
// True for 0 <= profile < stream_profile_count(); a log line for any other number.
bool stream_profile_known(int profile);

// `seconds` within 0 to `max`; a value outside is logged with `what` and clamped.
int event_seconds_bounded(const char *what, int seconds, int max);

// True when the reply socket a request names is the one the camera's parts listen on for
// that request's replies (`expected`, a camera path such as "/tmp/event.sck"); a log line
// otherwise. korrel writes nothing to any other socket.
bool reply_socket_allowed(const char *socket, const char *expected);

// True when a text value could be taken for more than a value where korrel echoes it in
// a reply: a control character (a line break) or a message head (a capital word and a
// colon, as in "ACTION: ...").
bool value_carries_head(const char *value);

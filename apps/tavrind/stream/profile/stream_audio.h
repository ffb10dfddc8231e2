// The profile audio service: a profile's second stream source, for its audio, and the
// audio frames it hands to the clients that took the audio track.
//
// A live profile whose configuration turns audio on opens the "stream" source on the
// audio daemon's socket; a playback profile opens a second instance of its file source
// when that source reads single frames (one whose Read already delivers the audio with
// the video gets none, so nothing is sent twice).
#pragma once

struct ProfileThread;
struct ClientNode;

// Payload room of one audio frame.
inline constexpr int kAudioFrameBufferSize = 8191;

// Chooses, opens and sets up the profile's audio source. An audio source that cannot be
// opened or set up is closed again and the profile's audio switched off; video goes on.
// Reads and switches the profile record's audio under the profile's mutex, which the
// caller does not hold (it does not hold it while the source is set up). Always 0.
int Stream_Audio_Open(ProfileThread *thread, ClientNode *client);
// Hands every audio frame waiting now to each client that takes audio; run by the profile
// thread at the top of each pass, outside its mutex. 0 when all waiting frames were
// handled (also without an audio source); -1 for a null thread, a profile without clients
// and no audio source, a failed audio read (every client is removed) or when the last
// client was removed.
int Stream_Audio_Service(ProfileThread *thread);
// Closes and frees the profile's audio source, if any.
void Stream_Audio_Close(ProfileThread *thread);

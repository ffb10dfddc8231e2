// The profile audio service: a profile's audio source and the audio frames it hands to
// the clients that asked for audio. Audio is not served yet: no audio source is opened,
// so profiles stream video only.
#pragma once

struct ProfileThread;
struct ClientNode;

// 0: the profile may start (with or without audio).
int Stream_Audio_Open(ProfileThread *thread, ClientNode *client);
// One pass of audio for the profile's clients; run by the profile thread outside its mutex.
void Stream_Audio_Service(ProfileThread *thread);
// Closes and frees the profile's audio source, if any.
void Stream_Audio_Close(ProfileThread *thread);

// Live changes of a running profile: the differences between a pending changed record
// and the profile's record, turned into video commands on the profile's source
// connection or into a restart of the profile; and the marks on the table of running
// profile threads that the profile-update thread sets.
#pragma once

#include "stream_types.h"

#include <string>
#include <vector>

// What applying a pending record did to the profile's record.
struct ProfileUpdateEffects {
    std::vector<std::string> commands; // texts for the source's Command, in order
    bool reload = false;               // the whole configuration is to be read again
};

// Compares `pending` with `record`, copies what differs into `record` and sets its
// `restart` where a difference cannot be applied to a running stream. Pure.
ProfileUpdateEffects stream_profile_update_apply(const StreamProfile &pending, StreamProfile *record);

// Marks the profile of every running thread in slots 0..9 for a restart.
void Stream_Profile_MarkRestart();
// Marks the running profiles whose index is set in `which` (bit n: profile n).
void Stream_Profile_MarkRestart_Some(unsigned which);
// The slot 0..9 of g_profileThread that holds `thread`, or -1.
int Stream_Find_ThreadIndex(const ProfileThread *thread);

#include "stream_audio.h"

#include "stream_profile.h"

#include <cstdlib>

int Stream_Audio_Open(ProfileThread *, ClientNode *) { return 0; }

void Stream_Audio_Service(ProfileThread *) {}

void Stream_Audio_Close(ProfileThread *thread)
{
    if (thread == nullptr || thread->audioData == nullptr)
        return;
    if (thread->audioSource != nullptr && thread->audioSource->Close != nullptr)
        thread->audioSource->Close(thread->audioData);
    std::free(thread->audioData);
    thread->audioData = nullptr;
}

/*
 * Writes the function and user value of a slot together under its lock, so that a call through the
 * slot never pairs a new function with an old user value.
 */
#include "callback_table.h"

void CallbackTable::Set(int type, void *function, void *user)
{
    // Checked before the cast, which would turn a negative type into a huge index.
    if (!valid(type))
        return;
    Slot &slot = slots_[static_cast<std::size_t>(type)];
    std::lock_guard<vexa::RecursiveLock> hold(slot.lock);
    slot.function = function;
    slot.user = user;
}

void CallbackTable::Reset(int type)
{
    if (!valid(type))
        return;
    Slot &slot = slots_[static_cast<std::size_t>(type)];
    std::lock_guard<vexa::RecursiveLock> hold(slot.lock);
    slot.function = nullptr; // the user value stays: it means nothing without a function
}

void CallbackTable::ResetAll()
{
    for (int type : {SDK_CB_STATUS, SDK_CB_EVENT, SDK_CB_VIDEO_FRAME, SDK_CB_AUDIO_FRAME, SDK_CB_RECORD,
                     SDK_CB_MEDIA_INFO, SDK_CB_MD_LEVEL})
        Reset(type);
}

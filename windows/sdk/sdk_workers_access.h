// The library builds every handle with SdkWorkers; the recording, talk-back and event
// exports reach them through here.
#pragma once

#include "sdk_exports.h"
#include "sdk_workers.h"

inline SdkWorkers &workers_of(CVexaSDK_Handle &object) { return static_cast<SdkWorkers &>(object.Workers()); }
inline CProcRec &recorder_of(CVexaSDK_Handle &object) { return workers_of(object).Recorder(); }

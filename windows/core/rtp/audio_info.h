// The wave-format description of each audio codec, as frames carry it.
#pragma once

#include "VexaSDK.h"

// Codecs without a description (video codecs, "no audio") give all zero.
SDK_AudioInfo sdk_audio_info(int codec);

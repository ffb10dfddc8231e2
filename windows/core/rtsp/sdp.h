// Reads a DESCRIBE reply's session description: the codecs, the track controls and the
// codec configuration (H.264 parameter sets, MPEG-4 config text).
#pragma once

#include "stream_description.h"

#include <string_view>

// The tracks a description names: the controls the SETUP requests go to (views into the
// text; empty when a track has none).
struct DescribedTracks {
    std::string_view videoControl;
    std::string_view audioControl;
};

// 1 accepted, 0 refused. Fills `description` and `tracks`; a refused text may have filled
// part of them (a video control found before the parameter sets failed).
int ParseDescription(std::string_view text, StreamDescription &description, DescribedTracks &tracks);

// Reads a DESCRIBE reply's session description: the codecs, the track controls and the
// codec configuration (H.264 parameter sets, MPEG-4 config text).
#pragma once

#include "rtsp_dialogue.h"

#include <string_view>

// 1 accepted (or already described), 0 refused. Fills `receiver.description` and the
// dialogue's controls and set-up order.
int ParseDescription(CHandSharkingCenter &center, std::string_view text, CReceiverState &receiver);

// The "HTTP" push protocol's operation table; its operations and the per-client private
// data (HttpPrivate) are in http.h.
#pragma once

#include "http.h"
#include "stream_types.h"

#include <cstdint>

extern StreamProtocol http_protocol;

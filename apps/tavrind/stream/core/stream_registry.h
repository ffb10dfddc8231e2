// Registries of the stream protocols (what a client speaks) and stream sources (where a
// profile's frames come from). Filled once by the stream thread before any other stream
// thread exists; read-only afterwards.
#pragma once

#include "stream_types.h"

void Protocol_Register(StreamProtocol *protocol);
void Source_Register(StreamSource *source);
StreamProtocol *Protocol_Find(const char *name);
StreamSource *Source_Find(const char *name);

// Calls each registered protocol's Init; logs its success or failure.
void Protocol_Init_All(StreamInfo *info);

// Until the command language is built, every request is logged and refused.
#include "videocomm.h"

#include "videod_log.h"

int Videod_Handle_Command(char *, std::size_t, VideoStreamOpt *stream, const char *request)
{
    stream->index = -1;
    VLOG(0, "request not handled: %s\n", request);
    return -1;
}

#include "stream_rtsp.h"

void Rtsp_Close_Sessions(ClientNode *) {}

StreamProtocol rtsp_protocol{
    "RTSP",
    sizeof(RtspPrivate),
    nullptr, // Init
    nullptr, // reserved
    Rtsp_Parse_Request,
    nullptr, // Send_Stream
    nullptr, // Check_Keepalive
    nullptr,
};

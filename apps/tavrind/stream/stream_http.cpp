#include "stream_http.h"

StreamProtocol http_protocol{
    "HTTP",
    sizeof(HttpPrivate),
    nullptr, // Init
    nullptr, // reserved
    nullptr, // Parse_Request
    nullptr, // Send_Stream
    nullptr, // Check_Keepalive
    nullptr,
};

/*
 * Fills the HTTP protocol's operation table with its request, streaming and keepalive functions.
 */
#include "stream_http.h"

StreamProtocol http_protocol{
    "HTTP",
    sizeof(HttpPrivate),
    nullptr, // Init
    nullptr, // reserved
    Http_Parse_Request,
    Http_Send_Stream,
    Http_Check_Keepalive,
    nullptr,
};

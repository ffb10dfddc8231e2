/*
 * Registers RTSP in the server's protocol table and closes the RTP sessions of a client that still
 * has private data attached.
 */
#include "stream_rtsp.h"

void Rtsp_Close_Sessions(ClientNode *client)
{
    auto *priv = static_cast<RtspPrivate *>(client->tdata);
    if (priv == nullptr)
        return;
    for (RtpSession &session : priv->sessions)
        rtp_session_close(&session);
}

StreamProtocol rtsp_protocol{
    "RTSP",
    sizeof(RtspPrivate),
    nullptr, // Init
    nullptr, // reserved
    Rtsp_Parse_Request,
    Rtsp_Send_Stream,
    Rtsp_Check_Keepalive,
    nullptr,
};

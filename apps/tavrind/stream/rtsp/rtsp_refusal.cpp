// Answers a request that the intake refuses before the client joins a profile (a playback
// without a valid login, a busy playback, a recording that cannot be played).
#include "base64.h"
#include "protocol_rtsp.h"
#include "rtsp_command.h"
#include "stream_request.h"
#include "stream_tunnel.h"
#include "tcp_send.h"

#include <algorithm>

int Rtsp_Refuse(ClientNode *client, int status)
{
    if (client == nullptr)
        return -1;
    RtspRequestHeader header{};
    header.text = std::string_view(client->request);
    // A tunnel's requests that wait for its profile are still base64: the answer takes
    // its CSeq from the decoded text.
    uint8_t decoded[kRequestBufferSize];
    if (stream_tunnel_is(client) && stream_tunnel_request_pending(client)) {
        int n = rtsp_base64_decode(decoded, header.text, sizeof decoded);
        header.text = std::string_view(reinterpret_cast<const char *>(decoded), static_cast<std::size_t>(std::max(n, 0)));
    }
    stream_for_each_header_line(header.text, [&](std::string_view line) { Rtsp_Parse_Header_Line(&header, line); });
    client->sequence = header.cseq;
    RtspReply reply;
    reply.reset();
    if (status == 401) {
        Rtsp_Reply_Unauthorized(client, reply);
    } else {
        Rtsp_Set_Error(client, status);
        Rtsp_Reply_Error(client, reply);
    }
    return stream_client_send_reply(client, reply.text, reply.length);
}

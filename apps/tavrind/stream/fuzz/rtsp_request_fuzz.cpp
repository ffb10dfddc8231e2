// libFuzzer target: the RTSP request stream of one connection, read by read (reads are cut
// at 0xff bytes): the request parser and the session methods, pipelined requests and
// bodies, interleaved '$' frames, and the base64 tunnel. The first byte chooses how the
// connection carries it: plain, a tunnel's POST half, a tunnel's GET half, or a tunnel
// on one connection.
#include "fuzz_client.h"
#include "rtsp_command.h"
#include "stream_route.h"
#include "stream_tunnel.h"

#include <cstdint>
#include <string_view>
#include <sys/socket.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    int mode = data[0] % 4;
    std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);
    fuzz::Client client;
    rtsp_private_init(&client.rtsp);
    client.node->tdata = &client.rtsp;
    client.node->protocol = &rtsp_protocol;
    int post[2] = {-1, -1};
    if (mode == 1 || mode == 2) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, post) != 0)
            __builtin_trap();
        if (!stream_tunnel_open(client.node, nullptr))
            __builtin_trap();
        stream_tunnel_attach_post(client.node, post[0], ""); // owned by the record
    } else if (mode == 3) {
        if (!stream_tunnel_open(client.node, nullptr))
            __builtin_trap();
    }
    for (std::string_view read : fuzz::reads(input)) {
        client.put(read);
        if (client.node->tunnel != nullptr)
            client.node->tunnel->base64 = mode == 1;
        get_protocol(client.node->request);
        Stream_Get_ProfileIndex(fuzz::stream_info(), client.node->request);
        if (Rtsp_Command_Process(client.node) != 0)
            __builtin_trap();
        client.drain();
    }
    Rtsp_Close_Sessions(client.node);
    if (post[1] >= 0)
        close(post[1]);
    return 0;
}

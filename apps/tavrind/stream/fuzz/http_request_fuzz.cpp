// libFuzzer target: an HTTP push request as the stream server reads it (the request line,
// the tunnel markers, the profile match and the login), and the request line reader alone.
#include "fuzz_client.h"
#include "http.h"
#include "stream_route.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    HttpRequestLine line = http_request_line(input);
    if (line.status == 0 && (line.method != "GET" || line.target.empty() || line.target.front() != '/'))
        __builtin_trap();
    fuzz::Client client;
    HttpPrivate priv{};
    client.node->tdata = &priv;
    client.node->protocol = &http_protocol;
    for (std::string_view read : fuzz::reads(input)) {
        client.put(read);
        get_protocol(client.node->request);
        Http_Command_Process(client.node);
        client.drain();
    }
    return 0;
}

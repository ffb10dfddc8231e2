// libFuzzer target: the hand-over message reader (the datagram text the web front end
// sends with a connection), and the front end's own reading of a request head whose
// datagram must read back as the same kind and cookie.
#include "fdipc.h"
#include "handover.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    FdipcRequest request{};
    fdipc_parse_payload(std::span<const char>(bytes.data(), bytes.size()), &request);
    if (request.length < 0 || request.length > static_cast<int>(sizeof request.text) ||
        (request.cookie[0] != '\0' && !fdipc_cookie_valid(request.cookie)))
        __builtin_trap();

    WebRequest web = web_parse_request(bytes);
    std::string payload;
    if (web.kind == WebRequestKind::TunnelGet)
        payload = web_tunnel_get_payload(web);
    else if (web.kind == WebRequestKind::TunnelPost)
        payload = web_tunnel_post_payload(web, bytes.substr(std::min(bytes.size(), bytes.find("\r\n\r\n"))));
    else
        return 0;
    FdipcRequest back{};
    fdipc_parse_payload(std::span<const char>(payload.data(), payload.size()), &back);
    int kind = web.kind == WebRequestKind::TunnelGet ? SS_HTTPMETHOD_GET : SS_HTTPMETHOD_POST;
    if (back.kind != kind || web.cookie != back.cookie)
        __builtin_trap();
    return 0;
}

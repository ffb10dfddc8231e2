// The socket calls the SDK's CGI client makes: Winsock on Windows, BSD sockets elsewhere.
// Every socket is non-blocking; waits go through WaitSocket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vexa::net {

#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

// Starts Winsock for a program (the SDK's own callers start it themselves). true on success.
bool Startup();

// One entry of a name resolution; `ipv4` (host order) is meaningful when `is_ipv4`.
struct ResolvedAddress {
    bool is_ipv4 = false;
    std::uint32_t ipv4 = 0;
};
// getaddrinfo(host, no service, no hints): every entry in the system's order; empty on error.
std::vector<ResolvedAddress> ResolveHost(const char *host);
// The last IPv4 entry of a resolution (host order), as the SDK and the viewer connect to it.
std::optional<std::uint32_t> last_ipv4(const std::vector<ResolvedAddress> &entries);

// An IPv4 stream socket with linger 5 s, receive buffer 4096, send buffer 0, keep-alive,
// 10 ms send and receive time-outs, non-blocking. kNoSocket on any failure.
NativeSocket OpenStreamSocket();

enum class ConnectStart { Connected, Pending, Failed };
ConnectStart StartConnect(NativeSocket socket, std::uint32_t ipv4, int port);

// > 0: ready for what was asked; 0: time-out; < 0: error.
int WaitSocket(NativeSocket socket, bool readable, bool writable, int milliseconds);

inline constexpr long kWouldBlock = -2;
// Bytes moved (recv: 0 = closed by the peer), kWouldBlock, or -1 on an error.
long SendSome(NativeSocket socket, const char *data, std::size_t size);
long ReceiveSome(NativeSocket socket, char *data, std::size_t size);

void ShutdownSend(NativeSocket socket);
void CloseSocket(NativeSocket socket);

} // namespace vexa::net

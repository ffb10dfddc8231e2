// A TCP connection to the camera's web port for the SDK's long-lived CGI connections
// (talk-back POST, event listener GET): a bounded connect and whole sends.
#pragma once

#include "cgi_http.h"
#include "socket.h"

#include <cstddef>
#include <functional>
#include <vector>

class CameraSocket {
public:
    using Resolver = std::function<std::vector<vexa::net::ResolvedAddress>(const char *host)>;

    CameraSocket() = default;
    ~CameraSocket() { Close(); }
    CameraSocket(const CameraSocket &) = delete;
    CameraSocket &operator=(const CameraSocket &) = delete;

    // Closes any old connection, then connects to host and port of `target` within `waitMs`.
    bool Connect(const Resolver &resolve, const CgiRequest &target, int waitMs);
    // The whole text, partial sends repeated; false on an error or when the peer takes
    // nothing for `waitMs`.
    bool SendAll(const void *data, std::size_t size, int waitMs);
    // Shuts the sending side, drops what is still readable and closes.
    void Close();

    vexa::net::NativeSocket get() const { return socket_; }
    bool IsOpen() const { return socket_ != vexa::net::kNoSocket; }

private:
    vexa::net::NativeSocket socket_ = vexa::net::kNoSocket;
};

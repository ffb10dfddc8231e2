// What the stream server's fuzz targets share: a client record on one end of a socketpair
// whose other end is drained after each input, a stream configuration with two profiles,
// and the splitting of an input into the pieces a connection reads.
#pragma once

#include "protocol_rtsp.h"
#include "stream_client.h"
#include "stream_types.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace fuzz {

// Two profiles, "live1" (H.264) and "mjpeg"; the second asks for a login that no
// credential passes (no credential check is set).
inline StreamInfo *stream_info()
{
    static StreamInfo *info = [] {
        auto *made = new StreamInfo{};
        made->profileCount = 2;
        made->profileCount2 = 2;
        made->clientLimit = 10;
        StreamProfile &live = made->profiles[0];
        std::strcpy(live.accessName, "live1");
        live.acceptStreaming = 1;
        live.video.codecId = CODEC_ID_H264;
        std::strcpy(live.video.codecName, "H264");
        live.video.width = 1280;
        live.video.height = 720;
        live.video.fps = 25;
        StreamProfile &mjpeg = made->profiles[1];
        mjpeg = live;
        std::strcpy(mjpeg.accessName, "mjpeg");
        mjpeg.video.codecId = CODEC_ID_JPEG;
        std::strcpy(mjpeg.video.codecName, "MJPEG");
        mjpeg.authentication = 1;
        return made;
    }();
    return info;
}

// A client whose socket is one end of a non-blocking socketpair; the record owns that end.
struct Client {
    ClientNode *node = nullptr;
    int peer = -1;
    RtspPrivate rtsp{};

    Client()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            __builtin_trap();
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        node = Stream_Client_New(stream_info(), fds[0]);
        if (node == nullptr)
            __builtin_trap();
        node->tInfo = stream_info();
        peer = fds[1];
    }
    ~Client()
    {
        node->tdata = nullptr; // ours, not the record's
        Stream_Client_Free(node);
        close(peer);
    }
    // Drops what the server wrote, so that the socket never fills.
    void drain() const
    {
        char buf[65536];
        while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    // One read's worth of bytes into the request buffer, as the readers put it there.
    void put(std::string_view bytes)
    {
        std::size_t n = std::min<std::size_t>(bytes.size(), kRequestBufferSize - 1);
        std::memcpy(node->request, bytes.data(), n);
        node->request[n] = '\0';
        node->requestLength = static_cast<int>(n);
    }
};

// The input cut into reads at each 0xff byte (which no request text holds).
inline std::vector<std::string_view> reads(std::string_view input)
{
    std::vector<std::string_view> out;
    while (!input.empty()) {
        std::size_t cut = input.find('\xff');
        out.push_back(input.substr(0, cut));
        if (cut == std::string_view::npos)
            break;
        input.remove_prefix(cut + 1);
    }
    return out;
}

} // namespace fuzz

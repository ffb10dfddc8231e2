#include "stream_server.h"
#include "stream_config_values.h"

#include "unique_fd.h"
#include "unix_socket.h"

#include "camera_log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <new>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int tcp_open(int port)
{
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        perror("socket");
        return -1;
    }
    int fd = listener.get();
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "bind(port %d)", port);
        perror(text);
        return -1;
    }
    if (listen(fd, kListenBacklog) != 0) {
        perror("listen");
        return -1;
    }
    set_nonblocking(fd);
    return listener.release();
}

void Stream_Server_Default(StreamInfo *info)
{
    StreamServer &server = info->servers[0];
    server.enabled = 1;
    server.type = 0;
    server.reopen = 0;
    server.transport = 1;
    server.port = 554;
    server.listenFd = -1;
}

void Stream_Server_Alloc_Clients(StreamInfo *info)
{
    StreamServer &server = info->servers[0];
    // The configuration clamps the limit; the size is computed in size_t all the same,
    // so that no limit can wrap it.
    std::size_t limit = static_cast<std::size_t>(std::clamp(info->clientLimit, 0, kStreamMaxViewersMax));
    std::size_t count = limit + 10;
    server.slots = new (std::nothrow) ClientNode *[count]();
    server.slotCount = server.slots != nullptr ? static_cast<int32_t>(count) : 0;
}

int Stream_Server_Open(StreamServer *server)
{
    if (server == nullptr || !server->enabled)
        return 0;
    server->listenFd = server->transport == 1 ? tcp_open(server->port) : -1;
    if (server->listenFd < 0) {
        VLOG(0, "Open Stream Port %d fail\n", server->port);
        return -1;
    }
    server->boundPort = server->port;
    VLOG(0, "Stream type %d, Server fd %d\n", server->type, server->listenFd);
    return 0;
}

int Stream_Server_Open_All(StreamInfo *info)
{
    for (StreamServer &server : info->servers) {
        if (Stream_Server_Open(&server) != 0)
            VLOG(kLogAlways, "fail to create server type %d\n", server.type);
    }
    return 0;
}

int Stream_Server_Close(StreamServer *server)
{
    if (server == nullptr || server->listenFd <= 0)
        return 0;
    close(server->listenFd);
    server->listenFd = -1;
    VLOG(kLogAlways, "Server %d Close\n", server->port);
    return 0;
}

int Stream_Server_Close_All(StreamInfo *info)
{
    for (StreamServer &server : info->servers)
        Stream_Server_Close(&server);
    return 0;
}

#include "stream_client.h"

#include "stream_state.h"

#include <cstdlib>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

ClientNode::~ClientNode()
{
    stream_viewer_release(this); // whichever way the record ends, its place is free again
    if (fd > 0)
        close(fd);
    pthread_mutex_destroy(&mutex);
}

ClientNode *Stream_Client_New(StreamInfo *info, int fd)
{
    auto *client = new (std::nothrow) ClientNode{};
    if (client == nullptr)
        return nullptr;
    // Shared by the profile thread, which may run at real-time priority, and a send worker:
    // a worker that holds it while the profile thread waits runs at the waiter's priority.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&client->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    client->tInfo = info;
    client->fd = fd;
    socklen_t length = sizeof client->peer;
    getpeername(fd, reinterpret_cast<sockaddr *>(&client->peer), &length);
    return client;
}

void Stream_Client_Free(ClientNode *client)
{
    if (client == nullptr)
        return;
    std::free(client->tdata);
    delete client;
}

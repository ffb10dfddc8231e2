/*
 * Creates a connection's byte-stream state on first use and tells whether unsent bytes remain,
 * with absent state counting as nothing owed.
 */
#include "stream_client_io.h"

#include <new>

void StreamClientIoDeleter::operator()(StreamClientIo *io) const { delete io; }

StreamClientIo *stream_client_io(ClientNode *client)
{
    if (client->io == nullptr)
        client->io.reset(new (std::nothrow) StreamClientIo{});
    return client->io.get();
}

bool stream_client_tail_pending(const ClientNode *client)
{
    return client->io != nullptr && client->io->tailSent < client->io->tail.size();
}

/*
 * Keeps the queue free of duplicates and lets waiting control commands outrank receive and
 * connect. The worker takes commands from the front.
 */
#include "connection_commands.h"

#include <algorithm>

static void remove_one(std::deque<int> &queue, int command)
{
    auto found = std::find(queue.begin(), queue.end(), command);
    if (found != queue.end())
        queue.erase(found);
}

void post_connection_command(std::deque<int> &queue, int command, int state)
{
    bool controlPending = std::any_of(queue.begin(), queue.end(), [](int pending) {
        return pending == kConnStart || pending == kConnStop || pending == kConnExit || pending == kConnReconnect;
    });
    switch (command) {
    case kConnReceive:
        // The old entry goes even if the new one is then dropped: posting receive to [receive,
        // stop] leaves [stop].
        remove_one(queue, kConnReceive);
        if (controlPending)
            return;
        break;
    case kConnConnect:
        remove_one(queue, kConnConnect);
        if (controlPending || state == kConnStop || state == kConnExit || state == kConnIdle)
            return;
        break;
    default:
        // The newest posting sets the place: posting start to [start, stop] gives [stop, start].
        remove_one(queue, command);
        break;
    }
    queue.push_back(command);
}

/*
 * Serves one listening socket and up to 32 client slots, one poll pass per call. A pass either
 * accepts one connection or reads the clients that are ready, and then drops those that have been
 * idle too long. An accepted descriptor stays in a slot with its accept time until it is served or
 * dropped, and both ways close it and free the slot. The uid recorded when the server is opened
 * decides, besides root, which peers get a slot.
 */
#include "action_server.h"

#include "action_dispatch.h"
#include "camera_log.h"
#include "camera_root.h"
#include "unix_socket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWaitMs = 500;
constexpr int kListenBacklog = kActionClientSlots;

// Only the daemon's own user and root may change tables or post results.
bool peer_allowed(const ActionServer &server, int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials for the connected peer, so nothing in the request text
    // can change them.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        VLOG(kLogAlways, "cannot identify the peer of a request (%s), closed unread\n", std::strerror(errno));
        return false;
    }
    if (peer.uid == 0 || peer.uid == server.owner)
        return true;
    VLOG(kLogAlways, "request from uid %u (pid %d) refused, closed unread\n", static_cast<unsigned>(peer.uid),
         static_cast<int>(peer.pid));
    return false;
}

void take_in(ActionServer &server)
{
    const int fd = accept4(server.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (!peer_allowed(server, fd)) {
        close(fd);
        return;
    }
    for (int i = 0; i < kActionClientSlots; ++i) {
        // The slots start zeroed, so 0 marks a free one and a stored descriptor has to be above 0.
        if (server.slots[i] > 0)
            continue;
        server.slots[i] = fd;
        server.accepted_at[i] = std::chrono::steady_clock::now();
        if (fd > server.highest_fd)
            server.highest_fd = fd;
        return;
    }
    close(fd); // every slot is taken
}

void release(ActionServer &server, int slot)
{
    close(server.slots[slot]);
    server.slots[slot] = 0;
}

void serve(ActionServer &server, int slot)
{
    // The extra byte holds the terminator. End of file or a read error gives an empty string,
    // which still goes to the handler.
    char text[kActionReadMax + 1];
    const ssize_t n = read(server.slots[slot], text, kActionReadMax);
    text[n > 0 ? n : 0] = '\0';
    action_handle_req(text, server.slots[slot]);
    // The connection ends as soon as the handler returns, so a handler must send its reply before
    // that and must not keep the descriptor.
    release(server, slot);
}

void drop_silent(ActionServer &server)
{
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < kActionClientSlots; ++i) {
        if (server.slots[i] <= 0 || now - server.accepted_at[i] < server.idle_limit)
            continue;
        VLOG(0, "connection %d sent nothing, closed\n", server.slots[i]);
        release(server, i);
    }
}

} // namespace

int action_server_open(ActionServer &server, const char *socket_path)
{
    action_server_close(server);
    server.owner = geteuid();
    const std::string path = camera_socket_path(socket_path);
    const int fd = path.empty() ? -1 : unix_socket_open(path.c_str());
    if (fd < 0)
        return -1;
    chmod(path.c_str(), 0600);
    listen(fd, kListenBacklog); // bursts of event messages wait in the queue, not in connect
    // If a connection vanishes between poll and accept4, a blocking socket would stall the whole
    // loop in accept4.
    set_nonblocking(fd);
    server.listen_fd = fd;
    server.highest_fd = fd;
    return 0;
}

void action_server_close(ActionServer &server)
{
    if (server.listen_fd > 0)
        close(server.listen_fd);
    server.listen_fd = -1;
    for (int i = 0; i < kActionClientSlots; ++i)
        if (server.slots[i] > 0)
            release(server, i);
}

int action_handle_socket(ActionServer &server)
{
    // The two vectors run in parallel: waits[k] belongs to slot slot_of[k], and -1 marks the
    // listener, which is entry 0 when it is open.
    std::vector<pollfd> waits;
    std::vector<int> slot_of;
    if (server.listen_fd > 0) {
        waits.push_back({server.listen_fd, POLLIN, 0});
        slot_of.push_back(-1);
    }
    for (int i = 0; i < kActionClientSlots; ++i) {
        if (server.slots[i] > 0) {
            waits.push_back({server.slots[i], POLLIN, 0});
            slot_of.push_back(i);
        }
    }
    const int ready = poll(waits.data(), waits.size(), kWaitMs);
    if (ready < 0) {
        if (errno == EINTR)
            return 0;
        VLOG(0, "action_handle_socket Error: %d [%s]\n", errno, std::strerror(errno));
        return -1;
    }
    if (ready > 0) {
        // Clients left waiting by an accepting pass stay readable, so a later poll reports them
        // again.
        if (!slot_of.empty() && slot_of[0] < 0 && waits[0].revents != 0) {
            take_in(server); // a pass that accepts serves no client
        } else {
            for (std::size_t k = 0; k < waits.size(); ++k)
                if (slot_of[k] >= 0 && waits[k].revents != 0)
                    serve(server, slot_of[k]);
        }
    }
    drop_silent(server);
    return 0;
}

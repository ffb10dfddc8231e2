/*
 * Runs the request thread's server round over one poll set: the listening socket, the client
 * connections in use and the live media descriptors. A round pumps the ready media, accepts at
 * most one connection, reads the clients that have data and then closes the slots whose time is
 * up. Each connection lives in a ClientSlot, whose intake collects bytes until the request is
 * whole, the sender closes or the deadline passes. These ways end in dispatch, which calls the
 * handler for non-empty text and frees the slot.
 */
#include "media_server.h"

#include "korrel_log.h"
#include "recorder_session_manager.h"

#include "camera_root.h"
#include "unix_socket.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kRoundWait{1000};
constexpr milliseconds kRequestWait{1000}; // from a request's first byte to its dispatch
constexpr milliseconds kSilentWait{5000};  // from accept to closing a connection that sent nothing

bool in_use(const ClientSlot &slot) { return slot.fd.valid(); }

Clock::time_point slot_deadline(const ClientSlot &slot)
{
    Clock::time_point silent_end = slot.accepted + kSilentWait;
    // The silent limit also caps a late request: with a first byte 4.5 s after accept, the
    // deadline is min(5.5 s, 5 s) = 5 s. first_byte counts only once the intake holds data.
    return slot.intake.empty() ? silent_end : std::min(slot.first_byte + kRequestWait, silent_end);
}

void release_slot(ClientSlot &slot)
{
    slot.fd.reset();
    // A fresh intake matters to the next connection: slot_deadline and read_client take an empty
    // one to mean that no byte has come yet.
    slot.intake = RequestIntake();
}

void dispatch(MediaServer &server, ClientSlot &slot, MediaRequestHandler handle)
{
    std::string text = slot.intake.text();
    if (!text.empty()) {
        MEDIA_LOG("request=%s", text.c_str());
        handle(server, slot.fd.get(), text.c_str());
    }
    // The connection closes as soon as the handler returns, so a handler that wants to keep it
    // must duplicate the descriptor.
    release_slot(slot);
}

void accept_client(MediaServer &server)
{
    int fd = accept4(server.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // The search comes after the accept, so a full table still takes the connection off the queue
    // and the listener doesn't stay readable.
    auto free_slot = std::find_if(server.slots.begin(), server.slots.end(), [](const ClientSlot &s) { return !in_use(s); });
    if (free_slot == server.slots.end()) {
        close(fd); // all slots taken: closed unread
        return;
    }
    free_slot->fd.reset(fd);
    free_slot->accepted = Clock::now();
}

// Reads what the connection holds; dispatches a whole request, drops a closed connection.
void read_client(MediaServer &server, ClientSlot &slot, MediaRequestHandler handle)
{
    uint8_t buf[kRequestMax + 16];
    std::size_t wanted = std::min(slot.intake.wanted(), sizeof buf);
    ssize_t n = recv(slot.fd.get(), buf, wanted, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) { // the sender closed: what it sent is its request
        dispatch(server, slot, handle);
        return;
    }
    if (slot.intake.empty())
        slot.first_byte = Clock::now();
    slot.intake.feed({buf, static_cast<std::size_t>(n)});
    if (slot.intake.complete())
        dispatch(server, slot, handle);
}

int round_wait_ms(const MediaServer &server)
{
    Clock::time_point now = Clock::now();
    milliseconds wait = kRoundWait;
    for (const ClientSlot &slot : server.slots) {
        // The cast cuts off fractions, so 1 ms is added: a deadline 250.4 ms away gives 251, and
        // poll wakes after it, not just before.
        if (in_use(slot))
            wait = std::min(wait, std::chrono::duration_cast<milliseconds>(slot_deadline(slot) - now) + milliseconds(1));
    }
    // A passed deadline gives 0 here, because poll takes a negative timeout as wait without end.
    return static_cast<int>(std::max(wait, milliseconds(0)).count());
}

bool readable(const pollfd &p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

} // namespace

int media_server_listen(MediaServer &server)
{
    server.listener.reset();
    std::string path = camera_socket_path("/tmp/korrel.sck");
    if (path.empty())
        return -1;
    UniqueFd fd(unix_socket_open(path.c_str()));
    if (!fd.valid())
        return -1;
    chmod(path.c_str(), 0660);
    set_nonblocking(fd.get());
    server.listener = std::move(fd);
    return 0;
}

int media_server_service(MediaServer &server, MediaRequestHandler handle)
{
    std::vector<pollfd> set;
    if (server.listener.valid())
        set.push_back({server.listener.get(), POLLIN, 0});
    std::size_t first_client = set.size();
    std::array<int, kClientSlots> slot_of_entry{};
    for (int i = 0; i < kClientSlots; ++i) {
        if (in_use(server.slots[i])) {
            // Maps poll entries back to slots: with the listener at set[0] and slots 2 and 5 in
            // use, set[1] is slot 2 and set[2] is slot 5.
            slot_of_entry[set.size() - first_client] = i;
            set.push_back({server.slots[i].fd.get(), POLLIN, 0});
        }
    }
    std::size_t client_end = set.size();
    rec_sess_manager_fill_pollset(server.session_manager, set);

    int ready = poll(set.data(), set.size(), round_wait_ms(server));
    if (ready < 0)
        return -1;
    if (ready > 0) {
        rec_sess_manager_process(server.session_manager, set);
        // first_client is 1 only when the listener is in the set. A connection accepted here has
        // no poll entry yet and is read in a later round.
        if (first_client == 1 && readable(set[0]))
            accept_client(server);
        for (std::size_t e = first_client; e < client_end; ++e) {
            ClientSlot &slot = server.slots[slot_of_entry[e - first_client]];
            if (readable(set[e]) && in_use(slot))
                read_client(server, slot, handle);
        }
    }
    Clock::time_point now = Clock::now();
    for (ClientSlot &slot : server.slots) {
        if (in_use(slot) && now >= slot_deadline(slot))
            dispatch(server, slot, handle); // a part of a request, or nothing (closed unread)
    }
    return 0;
}

/*
 * Plays the processes around motion detection for the tests. Commands are built as bytes by one
 * shared helper and sent over a connected socket; a trigger query then waits for a four-byte
 * little-endian answer. The listener runs its own thread, which serves one connection at a time
 * and adds each finished message to a list that the test reads under the same mutex. The shared
 * segment is copied out of a read-only attachment, so callers hold plain values.
 */
#include "motion_peers.h"

#include "byte_order.h"
#include "socket_support.h"
#include "unix_socket.h"

#include <cstring>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>

namespace motion_test {
namespace {

// The name fills at most the first 20 bytes and stays NUL-padded, since the size is stored at
// offset 20. Ten words give 24 + 40 = 64 bytes.
std::vector<uint8_t> command(const char *name, const std::vector<int32_t> &words)
{
    std::vector<uint8_t> bytes(24 + 4 * words.size(), 0);
    std::memcpy(bytes.data(), name, std::strlen(name));
    store_le32(bytes.data() + 20, static_cast<uint32_t>(4 * words.size()));
    for (std::size_t i = 0; i < words.size(); ++i)
        store_le32(bytes.data() + 24 + 4 * i, static_cast<uint32_t>(words[i]));
    return bytes;
}

} // namespace

std::vector<uint8_t> update_bytes(const Window &w)
{
    return command("Motion_update", {w.channel, w.window, w.enabled, w.left, w.right, w.top, w.bottom, w.sensitivity,
                                     w.threshold, w.interval});
}

std::vector<uint8_t> trigger_bytes(int32_t channel, int32_t window)
{
    return command("Motion_istrigger", {channel, window});
}

MotionClient::MotionClient(const std::string &path) : fd_(testing_support::connect_unix(path)) {}

bool MotionClient::send_bytes(const std::vector<uint8_t> &bytes) const
{
    // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of a SIGPIPE that would
    // end the test.
    return send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

int32_t MotionClient::is_trigger(int32_t channel, int32_t window, int timeout_ms) const
{
    uint8_t reply[4];
    // -2 keeps silence apart from -1, which is a real answer for an unknown window.
    if (!send_bytes(trigger_bytes(channel, window)) || !testing_support::read_exact(fd_.get(), reply, 4, timeout_ms))
        return -2;
    return static_cast<int32_t>(load_le32(reply));
}

EventListener::EventListener(const std::string &path) : listen_(unix_socket_open(path.c_str()))
{
    if (!listen_.valid())
        return;
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listen_.get(), POLLIN, 0};
            // The 100 ms limit lets the loop notice stop_ when nobody connects.
            if (poll(&p, 1, 100) != 1)
                continue;
            UniqueFd fd(accept(listen_.get(), nullptr, nullptr));
            std::string message;
            char buffer[512];
            pollfd r{fd.get(), POLLIN, 0};
            ssize_t n;
            // A message ends when the sender closes, on an error, or after two silent seconds.
            while (poll(&r, 1, 2000) == 1 && (n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0)
                message.append(buffer, static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        }
    });
}

EventListener::~EventListener()
{
    // The flag must be set before the join, or the thread would never leave its loop.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::vector<std::string> EventListener::messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> EventListener::texts() const
{
    std::vector<std::string> out;
    for (const std::string &m : messages())
        out.push_back(m.substr(0, m.find('\0')));
    return out;
}

std::optional<MotionStatusShm> read_segment()
{
    // Flags of 0 only look the segment up, so reading never creates it.
    const int id = shmget(kMotionShmKey, sizeof(MotionStatusShm), 0);
    if (id < 0)
        return std::nullopt;
    const void *segment = shmat(id, nullptr, SHM_RDONLY);
    if (segment == reinterpret_cast<void *>(-1))
        return std::nullopt;
    MotionStatusShm status;
    std::memcpy(&status, segment, sizeof status);
    shmdt(segment);
    return status;
}

} // namespace motion_test

/*
 * Carries framed messages over Unix stream sockets. A server handle only accepts; each accepted
 * connection becomes a handle of its own, from which frames are received, while a client handle
 * connects at creation and can then send. Both directions go through loops that hide partial reads
 * and writes, so callers see a whole frame or a failure. Each handle owns its descriptor until
 * IPC_Destroy.
 */
#include "ipc.h"

#include "socket_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// The flag separates the two kinds of handle: accepting needs a listening one, while sending and
// receiving refuse it.
struct IpcHandle {
    int fd;
    bool listening;
};

namespace {

constexpr uint32_t kFrameMagic = 0x1ABCDEF1;
constexpr std::size_t kHeaderSize = 12;

// Shifting gives the same bytes on a host of either byte order: 0x1ABCDEF1 goes out as F1 DE BC
// 1A.
void put_le32(uint8_t *out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t *in)
{
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

// A new Unix stream socket and the address of `path`; -1 when the path does not fit.
int stream_socket(const char *path, sockaddr_un &address)
{
    if (path == nullptr)
        return -1;
    const std::size_t n = std::strlen(path);
    // A path that fills sun_path completely is refused, since the zeroed byte after the copy has
    // to end it.
    if (n == 0 || n >= sizeof address.sun_path)
        return -1;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, n);
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Takes over the descriptor; a negative one gives no handle.
IpcHandle *wrap(int fd, bool listening)
{
    if (fd < 0)
        return nullptr;
    return new IpcHandle{fd, listening};
}

// Reads exactly n bytes; n on success, 0 when the peer closed first, -1 on an error.
int read_exact(int fd, uint8_t *out, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, out + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        // Bytes already received do not count: a peer that closes after 3 of 8 bytes also gives 0.
        if (r == 0)
            return 0;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<int>(n);
}

bool write_all(int fd, const uint8_t *data, std::size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed peer an ordinary error here; otherwise SIGPIPE would by
        // default end the process.
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

extern "C" {

IpcHandle *IPC_Create_Server(const char *path)
{
    sockaddr_un address;
    const int fd = stream_socket(path, address);
    if (fd < 0)
        return nullptr;
    // A stale file is removed; one another process serves is not taken over.
    if (!socket_file_remove_stale(path, SOCK_STREAM) ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return nullptr;
    }
    return wrap(fd, true);
}

IpcHandle *IPC_Server_Accept(IpcHandle *server, int flags)
{
    if (server == nullptr || !server->listening || flags != 0)
        return nullptr;
    for (;;) {
        int fd = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return wrap(fd, false);
        // An interrupted wait or a client that gave up concerns one attempt only, so the server
        // goes on waiting.
        if (errno != EINTR && errno != ECONNABORTED)
            return nullptr;
    }
}

int IPC_Select_Object(IpcHandle *handle) { return handle ? handle->fd : -1; }

int IPC_FullRecv(IpcHandle *handle, void *buffer, int length, int flags)
{
    if (handle == nullptr || handle->listening || buffer == nullptr || length <= 0 || flags != 0)
        return -1;
    uint8_t header[kHeaderSize];
    int r = read_exact(handle->fd, header, sizeof header);
    if (r <= 0)
        return r;
    // The middle header word is not checked. On a mismatch the payload stays unread, so the stream
    // no longer stands at a header and the connection cannot be used for another frame.
    if (get_le32(header) != kFrameMagic || get_le32(header + 8) != static_cast<uint32_t>(length))
        return -1;
    r = read_exact(handle->fd, static_cast<uint8_t *>(buffer), static_cast<std::size_t>(length));
    return r;
}

IpcHandle *IPC_Create_Client(const char *path)
{
    sockaddr_un address;
    const int fd = stream_socket(path, address);
    if (fd < 0)
        return nullptr;
    // A server that stopped accepting or reading must not hold its clients for ever.
    timeval deadline{3, 0};
    // Set before connect, because on Linux this timeout also limits a connect that waits for room
    // in the server's queue. A send that times out later makes write_all fail.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return nullptr;
    }
    return wrap(fd, false);
}

int IPC_Send(IpcHandle *handle, const void *data, int length)
{
    if (handle == nullptr || handle->listening || (data == nullptr && length > 0) || length < 0)
        return -1;
    uint8_t header[kHeaderSize];
    put_le32(header, kFrameMagic);
    put_le32(header + 4, 0);
    put_le32(header + 8, static_cast<uint32_t>(length));
    // With length 0 only the header goes out: write_all returns at once and never looks at data,
    // which may then be null.
    if (!write_all(handle->fd, header, sizeof header) ||
        !write_all(handle->fd, static_cast<const uint8_t *>(data), static_cast<std::size_t>(length)))
        return -1;
    return length;
}

void IPC_Destroy(IpcHandle *handle)
{
    if (handle == nullptr)
        return;
    close(handle->fd);
    delete handle;
}

} // extern "C"

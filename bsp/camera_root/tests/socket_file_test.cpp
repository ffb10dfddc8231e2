/*
 * Runs socket_file_remove_stale() against real files and sockets in a temporary directory. Each
 * case prepares what lies at the path, makes the call, then compares the result with whether the
 * file is still there. The test process itself plays the daemon: a socket counts as served while
 * the fixture holds its descriptor open.
 */
#include "socket_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A socket of `type` bound at `path`; listening when it is a stream socket.
int bound_socket(const std::string &path, int type)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and one byte is held back, so the path stays NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return -1;
    // Without listen() a connection would be refused, and the socket would look stale.
    if (type == SOCK_STREAM && listen(fd, 1) != 0)
        return -1;
    return fd;
}

bool exists(const std::string &path)
{
    struct stat info{};
    return lstat(path.c_str(), &info) == 0;
}

enum class Before { Nothing, StaleSocket, ServedSocket, RegularFile };

struct SocketFileCase {
    const char *name;
    int type;
    Before before;
    bool cleared; // what the call returns: nothing left in the way of bind()
};

class SocketFileTest : public ::testing::TestWithParam<SocketFileCase> {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/sockfileXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/daemon.sck";
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        // The file has to go first, as rmdir() takes only an empty directory. When the call under
        // test has removed it already, the failure here does not matter.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
    int fd_ = -1;
};

TEST_P(SocketFileTest, RemovesOnlyWhatNoProcessServes)
{
    const SocketFileCase &c = GetParam();
    switch (c.before) {
    case Before::Nothing:
        break;
    case Before::StaleSocket: // a daemon that ended without removing its file
        ASSERT_GE(fd_ = bound_socket(path_, c.type), 0);
        close(fd_);
        // Keeps TearDown() from closing the same number again. The socket's file outlives the
        // close, which is what makes it stale.
        fd_ = -1;
        break;
    case Before::ServedSocket:
        // Left open through the call. Nothing accepts connections: being queued is enough for the
        // probe's connect() to succeed.
        ASSERT_GE(fd_ = bound_socket(path_, c.type), 0);
        break;
    case Before::RegularFile:
        std::ofstream(path_) << "left over";
        break;
    }
    // Cleared so that the EADDRINUSE expected below can only come from the call.
    errno = 0;
    EXPECT_EQ(socket_file_remove_stale(path_, c.type), c.cleared);
    if (c.cleared) {
        EXPECT_FALSE(exists(path_)) << "the stale file is still there";
    } else {
        // Read before exists(), whose lstat() could change errno.
        EXPECT_EQ(errno, EADDRINUSE);
        EXPECT_TRUE(exists(path_)) << "a served socket's file was removed";
    }
}

// In the last case a stream probe meets a datagram socket: connect() fails with EPROTOTYPE, which
// still proves that a process holds the socket, so the file must stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocketFileTest,
    ::testing::Values(SocketFileCase{"no_file", SOCK_STREAM, Before::Nothing, true},
                      SocketFileCase{"stale_stream", SOCK_STREAM, Before::StaleSocket, true},
                      SocketFileCase{"stale_datagram", SOCK_DGRAM, Before::StaleSocket, true},
                      SocketFileCase{"regular_file", SOCK_STREAM, Before::RegularFile, true},
                      SocketFileCase{"served_stream", SOCK_STREAM, Before::ServedSocket, false},
                      SocketFileCase{"served_datagram", SOCK_DGRAM, Before::ServedSocket, false},
                      SocketFileCase{"served_datagram_probed_as_stream", SOCK_STREAM, Before::ServedSocket, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

// The video command server's slots in process, over a real listening socket: silent
// connections are closed once the idle limit has passed on the video clock, which the
// test moves forward instead of waiting.
#include "test_images.h"
#include "videod.h"
#include "videod_clock.h"
#include "videod_server.h"

#include "test_support.h"
#include "unix_socket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using testing_support::TempDir;

namespace {

// True when the server has closed the connection: a read gives end of stream at once.
bool closed_by_server(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class CommandSlots : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.file("video.sck");
        test_video().listen_fd = unix_socket_open(path_.c_str());
        ASSERT_GE(test_video().listen_fd, 0);
        for (int &fd : test_video().client_fds)
            fd = -1;
    }
    void TearDown() override
    {
        for (int &fd : test_video().client_fds) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
        close(test_video().listen_fd);
        test_video().listen_fd = -1;
        for (int fd : clients_)
            close(fd);
    }
    // Connects and lets the server take the connection into a slot.
    int connect_one()
    {
        int fd = unix_socket_connect(path_.c_str());
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        EXPECT_EQ(Videod_Accept_Client(test_video()), 0);
        return fd;
    }
    int occupied() const
    {
        int n = 0;
        for (int fd : test_video().client_fds)
            n += fd >= 0;
        return n;
    }

    TempDir dir_;
    std::string path_;
    std::vector<int> clients_;
};

TEST_F(CommandSlots, SilentConnectionsLoseTheirSlotsAfterTheIdleLimitAndARequestWaitingKeepsIt)
{
    std::vector<int> silent;
    for (int i = 0; i < kCommandSlots - 1; ++i)
        silent.push_back(connect_one());
    const int requesting = connect_one();
    ASSERT_EQ(occupied(), kCommandSlots);

    EXPECT_EQ(Videod_Close_Idle_Clients(test_video()), 0) << "nothing closed before the limit";
    ASSERT_EQ(send(requesting, "<index>0</index>", 16, MSG_NOSIGNAL), 16); // read in the next pass
    videod_clock_advance(kCommandIdleLimitMs / 1000 + 1);
    EXPECT_EQ(Videod_Close_Idle_Clients(test_video()), kCommandSlots - 1);
    for (int fd : silent)
        EXPECT_TRUE(closed_by_server(fd)) << "a silent connection keeps its slot";
    EXPECT_FALSE(closed_by_server(requesting)) << "a request waiting to be read was dropped";
    EXPECT_EQ(occupied(), 1);

    // The freed slots take new connections, which get the whole limit again.
    for (int i = 0; i < kCommandSlots - 1; ++i)
        connect_one();
    EXPECT_EQ(occupied(), kCommandSlots);
    EXPECT_EQ(Videod_Close_Idle_Clients(test_video()), 0);
}

} // namespace

// The framed IPC over a real Unix socket: whole frames arrive, anything else is refused.
#include "ipc.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// A raw connection to the server, to write bytes that are not a proper frame.
int raw_connect(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives each test a listening server in its own temporary folder. TearDown closes the server while
// the folder member still exists.
class Ipc : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.path() + "/led.sck";
        server = IPC_Create_Server(path.c_str());
        ASSERT_NE(server, nullptr);
    }
    void TearDown() override { IPC_Destroy(server); }

    // Accepts one connection and receives an 8-byte frame from it.
    int receive(uint8_t (&out)[8])
    {
        IpcHandle *connection = IPC_Server_Accept(server, 0);
        // Differs from the results IPC_FullRecv can give here (8, 0 and -1), so a failed accept
        // shows in the test output.
        if (connection == nullptr)
            return -100;
        const int result = IPC_FullRecv(connection, out, sizeof out, 0);
        // One connection serves one frame, so leftovers of a refused frame cannot reach the next
        // case.
        IPC_Destroy(connection);
        return result;
    }

    testing_support::TempDir dir;
    std::string path;
    IpcHandle *server = nullptr;
};

TEST_F(Ipc, ClientFrameArrivesWhole)
{
    // The client needs its own thread, because receive() blocks this one until a frame has come or
    // the connection has ended.
    std::thread sender([&] {
        IpcHandle *client = IPC_Create_Client(path.c_str());
        ASSERT_NE(client, nullptr);
        // Two 4-byte words make exactly the 8 bytes that receive() asks for.
        const uint32_t command[2] = {2, 5};
        EXPECT_EQ(IPC_Send(client, command, sizeof command), 8);
        IPC_Destroy(client);
    });
    uint8_t got[8];
    EXPECT_EQ(receive(got), 8);
    // A thread that is still joinable when destroyed ends the program, so it is joined before the
    // remaining checks.
    sender.join();
    uint32_t command[2];
    std::memcpy(command, got, sizeof command);
    EXPECT_EQ(command[0], 2u);
    EXPECT_EQ(command[1], 5u);
}

struct RawCase {
    const char *name;
    std::vector<uint8_t> bytes;
    bool accepted;
};

TEST_F(Ipc, OnlyAWholeFrameOfTheAskedLengthCounts)
{
    // The wrong magic and the length of 4 fail the header check and give -1. The two short cases
    // end in read_exact with 0, one after 3 of 8 payload bytes, the other after 2 of 12 header
    // bytes.
    const RawCase cases[] = {
        {"header and payload byte by byte", {0xF1, 0xDE, 0xBC, 0x1A, 0, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
        {"wrong magic", {0xF0, 0xDE, 0xBC, 0x1A, 0, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
        {"another payload length", {0xF1, 0xDE, 0xBC, 0x1A, 0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}, false},
        {"closed inside the payload", {0xF1, 0xDE, 0xBC, 0x1A, 0, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3}, false},
        {"closed inside the header", {0xF1, 0xDE}, false},
    };
    for (const RawCase &c : cases) {
        std::thread sender([&] {
            const int fd = raw_connect(path);
            ASSERT_GE(fd, 0);
            // The server may refuse the frame and close before the last bytes are written.
            for (uint8_t byte : c.bytes)
                if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;
            close(fd);
        });
        uint8_t got[8];
        const int result = receive(got);
        sender.join();
        // Refusals may be 0 or -1, so only the sign is compared.
        EXPECT_EQ(result > 0, c.accepted) << c.name << ": " << result;
    }
}

TEST(IpcClient, NoServerGivesNoHandle)
{
    testing_support::TempDir dir;
    // The socket file does not exist, so connect fails and no handle is made. The calls after it
    // check that a null handle is refused by sending and ignored by destroying.
    EXPECT_EQ(IPC_Create_Client((dir.path() + "/none.sck").c_str()), nullptr);
    EXPECT_EQ(IPC_Send(nullptr, "x", 1), -1);
    IPC_Destroy(nullptr);
}

} // namespace

// VexaSDK.dll as an application sees it, through its import library: the life cycle,
// the checks of every export kind and the callback exports.
#include "VexaSDK.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr SDK_HANDLE kNotInitHandle = static_cast<SDK_HANDLE>(SDK_ERR_NOT_INIT);

struct StatusLog {
    std::vector<int> codes;
};

void VEXASDK_CALL log_status(int code, void *user) { static_cast<StatusLog *>(user)->codes.push_back(code); }
// A handle's workers report their ends (5, 18, 19) when another thread's Exit destroys it.
void VEXASDK_CALL ignore_status(int, void *) {}

// Every test leaves the library uninitialised, as it found it.
class SdkExports : public ::testing::Test {
protected:
    void TearDown() override
    {
        VexaSDK_Init();
        VexaSDK_Exit(); // balanced: a no-op unless a test left an Init open
    }
};

TEST_F(SdkExports, NothingWorksBeforeInit)
{
    EXPECT_EQ(VexaSDK_New(), kNotInitHandle);
    EXPECT_EQ(VexaSDK_StartVideo(1), SDK_ERR_NOT_INIT);
    EXPECT_EQ(VexaSDK_GetSDP(1, nullptr), SDK_ERR_NOT_INIT);
    EXPECT_EQ(VexaSDK_CheckIfRecordInEvent(1), 0);
    VexaSDK_Delete(1);
    VexaSDK_Exit(); // unmatched: ignored
    VexaSDK_Init();
    SDK_HANDLE handle = VexaSDK_New();
    EXPECT_NE(handle, kNotInitHandle);
    EXPECT_EQ(VexaSDK_GetSDP(handle, nullptr), 0);
    VexaSDK_Exit();
}

// The library holds Winsock from Init to Exit, whatever its handles do: a program that
// only talks back or follows events has sockets through it. This program starts no
// Winsock of its own.
TEST_F(SdkExports, WinsockIsUpFromInitToExit)
{
    auto socket_opens = [] {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET)
            return false;
        closesocket(s);
        return true;
    };
    ASSERT_FALSE(socket_opens()) << "the program itself has not started Winsock";
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    VexaSDK_Init();
    EXPECT_TRUE(socket_opens()) << "after Init";
    SDK_HANDLE handle = VexaSDK_New();
    VexaSDK_Delete(handle);
    EXPECT_TRUE(socket_opens()) << "after a handle came and went";
    VexaSDK_Exit();
    EXPECT_FALSE(socket_opens()) << "Exit ends the library's reference";
}

// Each kind answers a failed check its own way; a live handle gets past the checks.
TEST_F(SdkExports, ExportsAnswerByTheirKind)
{
    VexaSDK_Init();
    SDK_HANDLE live = VexaSDK_New();
    SDK_HANDLE deleted = VexaSDK_New();
    VexaSDK_Delete(deleted);
    struct {
        SDK_HANDLE handle;
        int status;
    } cases[] = {{0, SDK_ERR_INVALID_HANDLE}, {deleted, SDK_ERR_INVALID_HANDLE}, {live, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(VexaSDK_GetSDP(c.handle, nullptr), c.status) << c.handle;
        EXPECT_EQ(VexaSDK_StartVideo(c.handle), c.status) << c.handle; // without a network record: marked only
        EXPECT_EQ(VexaSDK_Snapshot(c.handle, "x.bmp", 1), c.status == 0 ? SDK_ERR_UNSUPPORTED : c.status);
        EXPECT_EQ(VexaSDK_CheckIfRecordByFile(c.handle, "x.avi"), 0);
        EXPECT_EQ(VexaSDK_GetRecordStatus(c.handle), c.status == 0 ? 3 : 0); // a live handle: not recording
        VexaSDK_SetPause(c.handle, 1, 0);
        VexaSDK_StopVideo(c.handle);
        VexaSDK_PreExit(c.handle);
    }
    VexaSDK_Exit();
}

TEST_F(SdkExports, TwoInitsNeedTwoExits)
{
    VexaSDK_Init();
    VexaSDK_Init();
    SDK_HANDLE first = VexaSDK_New();
    SDK_HANDLE second = VexaSDK_New();
    VexaSDK_Exit();
    EXPECT_EQ(VexaSDK_GetSDP(first, nullptr), 0);
    EXPECT_EQ(VexaSDK_GetSDP(second, nullptr), 0);
    VexaSDK_Exit();
    EXPECT_EQ(VexaSDK_GetSDP(first, nullptr), SDK_ERR_NOT_INIT);
    VexaSDK_Init();
    EXPECT_EQ(VexaSDK_GetSDP(first, nullptr), SDK_ERR_INVALID_HANDLE); // the last Exit destroyed it
    SDK_HANDLE third = VexaSDK_New();
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    VexaSDK_Exit();
}

TEST_F(SdkExports, CallbackExportsKeepTheTable)
{
    VexaSDK_Init();
    SDK_HANDLE handle = VexaSDK_New();
    StatusLog log;
    VexaSDK_SetCallback(handle, SDK_CB_STATUS, reinterpret_cast<void *>(log_status), &log);
    VexaSDK_SetCallback(handle, 7, nullptr, nullptr);
    VexaSDK_SetCallback(handle, -1, nullptr, nullptr);
    VexaSDK_ResetCallback(handle, 7);
    VexaSDK_ResetCallback(handle, SDK_CB_VIDEO_FRAME);
    VexaSDK_ResetAllCallback(handle);
    VexaSDK_SetCallback(0, SDK_CB_STATUS, nullptr, nullptr); // unknown handle: nothing
    VexaSDK_Delete(handle);
    VexaSDK_Exit();
    EXPECT_TRUE(log.codes.empty());
}

// Several users of the library in one process initialise and exit at will.
TEST_F(SdkExports, ConcurrentInitAndExit)
{
    std::vector<std::thread> users;
    std::atomic<int> refused{0};
    for (int t = 0; t < 8; ++t)
        users.emplace_back([&] {
            for (int round = 0; round < 100; ++round) {
                VexaSDK_Init();
                SDK_HANDLE handle = VexaSDK_New();
                if (handle == kNotInitHandle || handle == 0)
                    ++refused;
                VexaSDK_SetCallback(handle, SDK_CB_STATUS, reinterpret_cast<void *>(ignore_status), nullptr);
                VexaSDK_GetSDP(handle, nullptr);
                if (round % 2)
                    VexaSDK_Delete(handle);
                VexaSDK_Exit();
            }
        });
    for (auto &user : users)
        user.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(VexaSDK_New(), kNotInitHandle);
}

} // namespace

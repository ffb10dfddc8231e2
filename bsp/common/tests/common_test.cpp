/*
 * Checks the local address lookup on a real loopback connection and the loading of log settings
 * from files in a temporary folder. The settings test runs its steps in order on the one global
 * record, each load replacing what the one before it left.
 */
#include "common.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testing_support;

TEST(JcommBindIfa, FillsTheLocalAddressOfAnAcceptedConnection)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    // The port was left at 0, so the system chose one at bind; it is read back here for the client
    // to connect to.
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    listen(listener, 1);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The connection completes in the listener's queue, so one thread can connect first and accept
    // afterwards.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    int accepted = accept(listener, nullptr, nullptr);
    char buf[1025] = "x";
    EXPECT_EQ(JCOMM_bind_ifa(accepted, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "127.0.0.1");
    char tiny[4];
    JCOMM_bind_ifa(accepted, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "127");
    EXPECT_EQ(JCOMM_bind_ifa(-1, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    close(accepted);
    close(client);
    close(listener);
}

TEST(ModLogInit, ReadsTheSettingsAfreshEachTime)
{
    TempDir root;
    setenv("CAMERA_ROOT", root.path().c_str(), 1);
    EXPECT_EQ(mod_log_init(), -1); // no file: defaults
    EXPECT_EQ(g_logshm.detailed, 0);
    EXPECT_EQ(g_logshm.connection_on, 1);
    write_file(root.file("/etc/logshm.conf"), "detailed=1\nerror=0\nwarning=1\nconnection=0\n");
    EXPECT_EQ(mod_log_init(), 0);
    EXPECT_EQ(g_logshm.detailed, 1);
    EXPECT_EQ(g_logshm.error_on, 0);
    EXPECT_EQ(g_logshm.warning_on, 1);
    EXPECT_EQ(g_logshm.connection_on, 0);
    mod_log_exit();
    // This file leaves out "error", which the previous one set to 0; the check for 1 below proves
    // that old values do not survive.
    write_file(root.file("/etc/logshm.conf"), "connection=1\n");
    mod_log_init();
    EXPECT_EQ(g_logshm.connection_on, 1);
    EXPECT_EQ(g_logshm.error_on, 1);
    unsetenv("CAMERA_ROOT");
}

/*
 * Checks the path mapping by changing CAMERA_ROOT in the test process and comparing the strings
 * that come back; no file is touched. A table of cases covers the prefix, and a separate test
 * covers the socket path limit.
 */
#include "camera_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct RootCase {
    const char *name;
    const char *root; // nullptr: unset
    const char *path;
    const char *expected;
};

class CameraRootTest : public ::testing::TestWithParam<RootCase> {
protected:
    void TearDown() override { unsetenv("CAMERA_ROOT"); }
};

TEST_P(CameraRootTest, PrefixesFixedPath)
{
    const RootCase &c = GetParam();
    // Unset and empty are separate cases, and setenv() cannot express the first.
    if (c.root)
        setenv("CAMERA_ROOT", c.root, 1);
    else
        unsetenv("CAMERA_ROOT");
    EXPECT_EQ(camera_path(c.path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CameraRootTest,
    ::testing::Values(RootCase{"unset", nullptr, "/tmp/video.sck", "/tmp/video.sck"},
                      RootCase{"empty", "", "/etc/device.conf", "/etc/device.conf"},
                      RootCase{"plain", "/tmp/cam1", "/dev/ssp", "/tmp/cam1/dev/ssp"},
                      RootCase{"trailing_slash", "/tmp/cam1/", "/var/run/state.chk",
                               "/tmp/cam1/var/run/state.chk"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CameraSocketPath, TooLongIsAnErrorNotCut)
{
    // 5 + 100 bytes of root and 14 of path make 119, over the limit of 107.
    std::string root = "/tmp/" + std::string(100, 'r');
    setenv("CAMERA_ROOT", root.c_str(), 1);
    EXPECT_EQ(camera_socket_path("/tmp/video.sck"), "");
    setenv("CAMERA_ROOT", "/tmp/r", 1);
    EXPECT_EQ(camera_socket_path("/tmp/video.sck"), "/tmp/r/tmp/video.sck");
    // Exactly 107 bytes still fits.
    std::string exact = "/" + std::string(106, 'x');
    // With no root the length is the path's own: 1 + 106 = 107 bytes fit, and one more gives "".
    unsetenv("CAMERA_ROOT");
    EXPECT_EQ(camera_socket_path(exact), exact);
    EXPECT_EQ(camera_socket_path(exact + "y"), "");
}

} // namespace

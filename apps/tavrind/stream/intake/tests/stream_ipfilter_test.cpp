// The IP filter over filter-file texts and over the real file under a camera root.
#include "stream_ipfilter.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>

using namespace testing_support;

namespace {

uint32_t ip(const char *text)
{
    in_addr a{};
    inet_aton(text, &a);
    return ntohl(a.s_addr);
}

// Builds the fixed head of a filter text, so entries must start with its own "ip_1" line. The
// third line stays 1 even for the two-entry text, whose second entry is still expected to match.
std::string list(const char *kind, const char *entries) { return std::string("on\n") + kind + "\n1\nip\n" + entries; }

TEST(IpFilter, Table)
{
    const std::string allow_single = list("AllowList", "ip_1\nsingle\n10.0.0.5\n");
    const std::string deny_single = list("DenyList", "ip_1\nsingle\n10.0.0.5\n");
    const std::string range = list("AllowList", "ip_1\nrange\n10.0.0.1 ~ 10.0.0.9\n");
    const std::string network = list("DenyList", "ip_1\nnetwork\n192.168.1.0 / 24\n");
    const std::string everything = list("AllowList", "ip_1\nnetwork\n0.0.0.0 / 0\n");
    const std::string several = list("AllowList", "ip_1\nsingle\n10.0.0.5\nip_2\nrange\n10.1.0.1 ~ 10.1.0.3\n");
    struct {
        const char *name;
        std::string text;
        const char *peer;
        // Expected codes: 2 listed in an allow list, 0 not admitted by one or no list found, 1
        // listed in a deny list, 3 not listed in a deny list or filter off.
        int result;
    } cases[] = {
        {"allow list lists the peer", allow_single, "10.0.0.5", 2},
        {"allow list does not list it", allow_single, "10.0.0.6", 0},
        {"deny list lists the peer", deny_single, "10.0.0.5", 1},
        {"deny list does not list it", deny_single, "10.0.0.6", 3},
        {"range first end", range, "10.0.0.1", 2},
        {"range last end", range, "10.0.0.9", 2},
        {"outside the range", range, "10.0.0.10", 0},
        {"in the network", network, "192.168.1.77", 1},
        {"outside the network", network, "192.168.2.1", 3},
        {"prefix 0 matches all", everything, "8.8.8.8", 2},
        {"second entry", several, "10.1.0.3", 2},
        {"filter off", "off\nAllowList\n1\nip\nip_1\nsingle\n10.0.0.5\n", "10.0.0.6", 3},
        {"list word on the first line is not seen", "AllowList\n1\nip\nip_1\nsingle\n10.0.0.5\n", "10.0.0.5", 0},
        {"no list at all", "on\n", "10.0.0.5", 0},
        {"empty file", "", "10.0.0.5", 0},
        {"CR LF lines", "on\r\nAllowList\r\n1\r\nip\r\nip_1\r\nsingle\r\n10.0.0.5\r\n", "10.0.0.5", 2},
        {"unknown entry kind skipped", list("AllowList", "ip_1\nhost\n10.0.0.5\n"), "10.0.0.5", 0},
        {"bad address never matches", list("DenyList", "ip_1\nsingle\nnot-an-ip\n"), "10.0.0.5", 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stream_ip_filter_text(c.text, ip(c.peer)), c.result) << c.name;
}

TEST(IpFilter, PrefixLengthOutsideZeroToThirtyTwoIsClamped)
{
    // Clamped to 32 the entry is a single address; clamped to 0 it matches everyone.
    EXPECT_EQ(stream_ip_filter_text(list("AllowList", "ip_1\nnetwork\n10.0.0.5 / 40\n"), ip("10.0.0.5")), 2);
    EXPECT_EQ(stream_ip_filter_text(list("AllowList", "ip_1\nnetwork\n10.0.0.5 / 40\n"), ip("10.0.0.4")), 0);
    EXPECT_EQ(stream_ip_filter_text(list("AllowList", "ip_1\nnetwork\n10.0.0.5 / -3\n"), ip("1.2.3.4")), 2);
}

TEST(IpFilter, ReadsTheFileUnderTheCameraRoot)
{
    TempDir root;
    setenv("CAMERA_ROOT", root.path().c_str(), 1);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    // A sockaddr_in holds network byte order, so the host-order value from ip() is converted back.
    peer.sin_addr.s_addr = htonl(ip("10.0.0.6"));
    // This check has to run before write_file. A missing file gives 3, whereas an empty text gives
    // 0 in the table above.
    EXPECT_EQ(Stream_IP_Filter(&peer), 3) << "no file admits everybody";
    write_file(root.file("/var/www/ipfilter.range"), list("AllowList", "ip_1\nsingle\n10.0.0.5\n"));
    // The same peer now gets 0, so the result for the missing file must not be remembered between
    // calls.
    EXPECT_EQ(Stream_IP_Filter(&peer), 0);
    EXPECT_FALSE(stream_ip_filter_admits(Stream_IP_Filter(&peer)));
    peer.sin_addr.s_addr = htonl(ip("10.0.0.5"));
    EXPECT_TRUE(stream_ip_filter_admits(Stream_IP_Filter(&peer)));
    unsetenv("CAMERA_ROOT");
}

} // namespace

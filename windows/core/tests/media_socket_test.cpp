/*
 * Exercises the media socket helpers against real loopback sockets: creating, connecting with a
 * time limit and closing, plus the parsing of dotted addresses. The listener comes from
 * LoopbackPair, which also reports the port to connect to.
 */
#include "loopback_pair.h"
#include "media_socket.h"

#include <gtest/gtest.h>

namespace {

using namespace vexa::net;

TEST(MediaSocket, ConnectsToAListenerAndClosesGracefully)
{
    int port = 0;
    NativeSocket listener = LoopbackPair::listen_on_loopback(port);
    NativeSocket socket = CreateSocket({.tcp = true, .bind = true});
    ASSERT_NE(socket, kNoSocket);
    // The address is a number in host order, 0x7F000001 for 127.0.0.1. The connection completes
    // from the listen backlog, so no accept is needed.
    EXPECT_EQ(ConnectWithTimeout(socket, 0x7F000001, port), 1);
    CloseSocketGracefully(socket, true);
    CloseSocket(listener);

    // Nothing listens there any more: refused at once on the loopback interface.
    NativeSocket refused = CreateSocket({.tcp = true});
    EXPECT_EQ(ConnectWithTimeout(refused, 0x7F000001, port), 0);
    CloseSocketGracefully(refused, false);
    EXPECT_EQ(ConnectWithTimeout(kNoSocket, 0x7F000001, port), 0);
    CloseSocketGracefully(kNoSocket, true); // nothing to do
}

TEST(MediaSocket, MulticastNeedsAGroupAndASource)
{
    EXPECT_EQ(CreateSocket({.tcp = false, .bind = true, .multicast = true, .source = "127.0.0.1", .group = "nonsense"}),
              kNoSocket);
    // Without a group and source a multicast socket is refused, while the plain UDP socket below
    // is created.
    EXPECT_EQ(CreateSocket({.tcp = false, .bind = true, .multicast = true}), kNoSocket);
    NativeSocket udp = CreateSocket({.tcp = false, .bind = true});
    EXPECT_NE(udp, kNoSocket);
    CloseSocketGracefully(udp, false);
}

TEST(MediaSocket, ParsesDottedIpv4)
{
    std::uint32_t address = 0;
    EXPECT_TRUE(ParseIpv4("192.168.0.90", address));
    // One byte per part, first part highest: 192 is C0, 168 is A8, 0 is 00 and 90 is 5A.
    EXPECT_EQ(address, 0xC0A8005Au);
    EXPECT_FALSE(ParseIpv4("camera.local", address));
    EXPECT_FALSE(ParseIpv4(nullptr, address));
}

} // namespace

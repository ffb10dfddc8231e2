// What the far end of a loopback TCP connection has done with the bytes sent to it, read
// from the kernel's socket table: lets a test wait for a server to have read a piece
// instead of sleeping and hoping it has.
#pragma once

namespace testing_support {

// True when the server end of the loopback connection `fd` (a client socket) holds no
// unread bytes: the server process has taken everything sent so far. False also when the
// connection is not in the table.
bool tcp_peer_has_read_all(int fd);

} // namespace testing_support

// UDP sockets of the RTP sessions. udp_open, udp_write, udp_read and udp_close are C
// symbols exported from the program's dynamic symbol table, like the socket helpers of
// unix_socket.h, so that libraries loaded by tavrind bind them to the program's copies.
//
// Sends and receives never wait: they run inside a profile's pass, and one stuck peer
// must not hold up every client of the profile. A viewer whose socket is full skips to
// the next key frame instead.
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <sys/uio.h>

// Room for a whole key frame of the largest profile and the frames queued behind it.
inline constexpr int kUdpSendBufferSize = 262144;
// Datagrams handed to the kernel in one call.
inline constexpr int kUdpBatchMax = 64;
// Segmented sends: a run of equal datagrams goes to the kernel as one send, which it cuts
// into datagrams again. At most this many segments and bytes a send, and segments no
// larger than fit an Ethernet frame with the IP and UDP headers.
inline constexpr int kUdpSegmentsMax = 64;
inline constexpr std::size_t kUdpSegmentBytesMax = 65000;
inline constexpr std::size_t kUdpSegmentMax = 1472;
// A full send buffer is logged at most once in this many milliseconds (with the count).
inline constexpr int kUdpFullLogIntervalMs = 5000;

extern "C" {

// IPv4 datagram socket. With `local_address` (numeric text), the socket is tied to the
// interface that carries that address (SO_BINDTODEVICE) and bound to the address;
// otherwise bound to any address. Port: `local_port`, or 0 (any) for multicast, which
// also sets IP_MULTICAST_TTL to `ttl`. Send buffer kUdpSendBufferSize bytes at least. -1 on
// failure.
// `peer_port` is not used.
int udp_open_bind(int peer_port, int local_port, int multicast, int ttl, const char *local_address);
// udp_open_bind without a local address.
int udp_open(int peer_port, int local_port, int multicast, int ttl);

// Sends the datagram to `peer` without waiting: the byte count, -1 without a peer, -EAGAIN
// when the send buffer is full, or the negated errno of another failure.
int udp_write(int fd, const sockaddr_in *peer, const void *data, int length);

// Receives one waiting datagram without blocking: the byte count, 0 without a buffer,
// -EAGAIN when nothing waits, -5 on another error. EINTR is retried.
int udp_read(int fd, void *buffer, int size);

// Closes the socket when it is above 0; 0.
int udp_close(int fd);

} // extern "C"

// Sends the `count` datagrams (one buffer each) to `peer` in order, kUdpBatchMax a call,
// without waiting: `count`, -1 without a peer, -EAGAIN when the send buffer filled (the
// datagrams before it went out), or the negated errno of another failure.
int udp_write_batch(int fd, const sockaddr_in *peer, const iovec *packets, int count);
// udp_write_batch of datagrams gathered from `parts_per_packet` buffers each: `parts`
// holds count x parts_per_packet buffers, a datagram's parts one after another. Runs of
// equal datagrams go as segmented sends (UDP_SEGMENT) while the kernel offers them, the
// others with sendmmsg; the datagrams on the wire are the same either way.
int udp_write_gathered(int fd, const sockaddr_in *peer, const iovec *parts, int parts_per_packet, int count);
// Where segmented sends are used: nowhere; toward every address but loopback (at start:
// a capture on the loopback device would see a segmented send as one datagram); toward
// every address (for tests on loopback). Off for good once the kernel refuses one.
enum class UdpSegmentation { Off, Routed, Always };
void udp_set_segmentation(UdpSegmentation mode);
UdpSegmentation udp_segmentation();

// udp_read that also reports the datagram's source address (may be null).
int udp_read_from(int fd, void *buffer, int size, sockaddr_in *from);

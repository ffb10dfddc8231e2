// A way for another thread to end a receiver's waits: a datagram socket on the loopback
// interface that Signal makes readable. Every wait of the receiver includes it (Winsock's
// select takes sockets only, hence a socket rather than a pipe), and the datagram is never
// read, so once signalled every later wait ends at once too.
#pragma once

#include "socket.h"

#include <atomic>

namespace vexa::net {

class WakeSocket {
public:
    // Starts the socket library for its own socket (the receivers may be made before
    // their owner starts it).
    WakeSocket();
    ~WakeSocket();
    WakeSocket(const WakeSocket &) = delete;
    WakeSocket &operator=(const WakeSocket &) = delete;

    // From any thread, any number of times.
    void Signal();
    bool Signalled() const { return signalled_.load(); }
    // kNoSocket when it could not be made: waits then end by their time limits only.
    NativeSocket Socket() const { return socket_; }

private:
    NativeSocket socket_ = kNoSocket;
    int port_ = 0;
    std::atomic<bool> signalled_{false};
    std::atomic_flag sent_ = ATOMIC_FLAG_INIT;
};

} // namespace vexa::net

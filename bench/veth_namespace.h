// A network namespace joined to the benchmark's own by a veth pair, so that servers
// started inside it are reached as over a network interface rather than over loopback
// (the camera then sends its UDP as it does toward any routed viewer). Needs root and `ip`.
#pragma once

#include <cstdint>
#include <sched.h>
#include <string>

namespace fanout {

class VethNamespace {
public:
    VethNamespace() = default;
    VethNamespace(const VethNamespace &) = delete;
    VethNamespace &operator=(const VethNamespace &) = delete;
    ~VethNamespace();

    // Creates the namespace and the pair: `inside` is the address of the namespace's end,
    // `outside` the address of this namespace's end, both in one /24. false (and the
    // reason on stderr) when it cannot.
    bool create(const std::string &inside, const std::string &outside);
    // Has the packets that reach this namespace's end received on `cpus` (receive packet
    // steering): on a network the viewers' machines receive them, so their receiving
    // should not be counted on the servers' cores. false when it cannot.
    bool receive_on(const cpu_set_t &cpus) const;
    // Moves the calling process (a child about to run a server) into the namespace.
    bool enter() const;

    uint32_t inside_address() const { return inside_; } // network byte order
    uint32_t outside_address() const { return outside_; }
    const std::string &inside_text() const { return inside_text_; }

private:
    std::string name_, outside_link_;
    std::string inside_text_;
    uint32_t inside_ = 0, outside_ = 0;
};

} // namespace fanout

/*
 * Builds a throwaway network namespace with the `ip` command, links it to the caller's by a veth
 * pair and removes it in the destructor. create() has to come first: receive_on() and enter() work
 * from the link and namespace names it stores. The addresses are kept only once every command has
 * succeeded.
 */
#include "veth_namespace.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace fanout {

namespace {

bool run(const std::string &command)
{
    if (std::system((command + " 2>&1").c_str()) == 0)
        return true;
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return false;
}

} // namespace

bool VethNamespace::create(const std::string &inside, const std::string &outside)
{
    in_addr in{}, out{};
    // Checked before anything runs, so that only plain IPv4 text gets into the shell commands
    // below.
    if (inet_pton(AF_INET, inside.c_str(), &in) != 1 || inet_pton(AF_INET, outside.c_str(), &out) != 1)
        return false;
    // Names of this process, so that benchmarks run side by side do not meet (link names
    // hold 15 characters).
    std::string id = std::to_string(getpid());
    std::string name = "fanout-" + id, inside_link = "fo" + id + "i", outside_link = "fo" + id + "o";
    if (!run("ip netns add " + name))
        return false;
    // Kept as soon as the namespace exists, so that the destructor removes it even when a later
    // step fails.
    name_ = name;
    if (!run("ip link add " + outside_link + " type veth peer name " + inside_link + " netns " + name) ||
        !run("ip addr add " + outside + "/24 dev " + outside_link) || !run("ip link set " + outside_link + " up") ||
        !run("ip -n " + name + " addr add " + inside + "/24 dev " + inside_link) ||
        !run("ip -n " + name + " link set " + inside_link + " up") || !run("ip -n " + name + " link set lo up"))
        return false;
    outside_link_ = outside_link;
    inside_ = in.s_addr;
    outside_ = out.s_addr;
    inside_text_ = inside;
    return true;
}

bool VethNamespace::receive_on(const cpu_set_t &cpus) const
{
    // The mask in hexadecimal, 32 CPUs a group, groups comma-separated (highest first).
    std::string mask;
    for (int group = (CPU_SETSIZE / 32) - 1; group >= 0; --group) {
        uint32_t bits = 0;
        for (int bit = 0; bit < 32; ++bit)
            if (CPU_ISSET(group * 32 + bit, &cpus))
                bits |= 1u << bit;
        // Empty leading groups are left out, but group 0 is written even when empty. CPUs 0 and 33
        // give "2,00000001": only the groups after the first are padded.
        if (bits == 0 && mask.empty() && group > 0)
            continue;
        char text[16];
        std::snprintf(text, sizeof text, mask.empty() ? "%x" : "%08x", bits);
        mask += (mask.empty() ? "" : ",") + std::string(text);
    }
    std::string path = "/sys/class/net/" + outside_link_ + "/queues/rx-0/rps_cpus";
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    bool written = std::fputs(mask.c_str(), file) >= 0;
    // The text is buffered, so a mask the kernel rejects may show only when fclose() flushes it.
    return std::fclose(file) == 0 && written;
}

bool VethNamespace::enter() const
{
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    // Moves the calling thread only; the membership outlasts the descriptor, which can be closed
    // at once.
    bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    return entered;
}

VethNamespace::~VethNamespace()
{
    // Deleting the namespace deletes the pair with it.
    if (!name_.empty())
        run("ip netns del " + name_);
}

} // namespace fanout

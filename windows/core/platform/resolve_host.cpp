// Name resolution: getaddrinfo is the same call on both platforms; only its headers differ
// (address_info.h of posix/ or win32/).
#include "address_info.h"
#include "socket.h"

namespace vexa::net {

std::vector<ResolvedAddress> ResolveHost(const char *host)
{
    std::vector<ResolvedAddress> entries;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, nullptr, &list) != 0)
        return entries;
    for (addrinfo *entry = list; entry != nullptr; entry = entry->ai_next) {
        ResolvedAddress address;
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            address.is_ipv4 = true;
            address.ipv4 = ntohl(reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr.s_addr);
        }
        entries.push_back(address);
    }
    freeaddrinfo(list);
    return entries;
}

std::optional<std::uint32_t> last_ipv4(const std::vector<ResolvedAddress> &entries)
{
    std::optional<std::uint32_t> address;
    for (const auto &entry : entries)
        if (entry.is_ipv4)
            address = entry.ipv4;
    return address;
}

} // namespace vexa::net

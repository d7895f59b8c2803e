// This computer's local-network addresses, from the interface list.
#include "platform/lan_addresses.hpp"
#include "platform/lan_order.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace tolvane::platform {

// Collects the IPv4 address of each non-loopback interface that is up; orderLanAddresses then
// drops link-local ones and duplicates. A failed query gives an empty list.
std::vector<std::string> lanIPv4Addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<std::uint32_t> found;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An entry may carry no address, so the null test comes first.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        found.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    }
    ::freeifaddrs(list);
    return orderLanAddresses(std::move(found));
}

}  // namespace tolvane::platform

// This computer's addresses on the local network, for the address a phone types.
#pragma once

#include <string>
#include <vector>

namespace tolvane::platform {

/// The IPv4 addresses of the network interfaces that are up, in dotted form, without loopback
/// and link-local (169.254.x.x) addresses; private ranges (10/8, 172.16/12, 192.168/16) first.
std::vector<std::string> lanIPv4Addresses();

}  // namespace tolvane::platform

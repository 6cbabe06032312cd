#pragma once
// The address other machines at home reach this one on, read from the kernel's tables. Nothing is sent.

#include <optional>
#include <string>
#include <vector>

namespace obrel {

struct InterfaceAddress {
    std::string interface;
    std::string ipv4;  // dotted quad
    bool loopback = false;
};

// The interface that carries the default route in a /proc/net/route table (the lowest metric wins), if any.
std::optional<std::string> default_route_interface(const std::string& route_table);

// The default route's interface's IPv4 address, else the first non-loopback IPv4 address, else "127.0.0.1".
std::string choose_lan_address(const std::optional<std::string>& default_interface,
                               const std::vector<InterfaceAddress>& addresses);

// choose_lan_address over this machine's routing table and interfaces.
std::string lan_address();

}  // namespace obrel

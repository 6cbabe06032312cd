#pragma once
// The address under which devices on the home network reach this server, as announced to the relay.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vidloom::account {

// Whether a host name is one that other devices at home can use as it is: a private IPv4 address (10/8,
// 172.16/12, 192.168/16) or a ".local" name. Loopback names and the empty host are not.
bool is_private_name(std::string_view host);

// How likely an address works from another device at home: 3 for 192.168.x.x, 2 for 172.16-31.x.x, 1 for
// 10.x.x.x (on home machines usually a VPN tunnel that phones and TVs cannot reach), 0 for anything else.
int rank(std::string_view address);

// The best-ranked candidate, ignoring empty ones and 127.x addresses; empty unless some candidate ranks at
// least 1 (a public or link-local address is never chosen). Earlier candidates win ties.
std::string best_local_ip(const std::vector<std::string>& candidates);

// The local addresses worth considering, in order of preference.
using AddressLister = std::function<std::vector<std::string>()>;

// The local address the system picks for a UDP socket "connected" to probe_address (numeric) on port 53;
// empty when that fails.
std::string outgoing_address(const std::string& probe_address);

// The system's candidates: the local address the system picks for a UDP socket "connected" to probe_address
// on port 53 (connecting a UDP socket sends nothing; it only selects the outgoing interface; an empty
// probe_address skips this), then every IPv4 address a lookup of the machine's own host name returns. A step
// that fails adds nothing.
AddressLister system_addresses(std::string probe_address);

// Where a request reached this server.
struct RequestOrigin {
    std::string scheme = "http";
    std::string host_header;  // as the client sent it, port included
    uint16_t local_port = 0;  // the port of this server the connection came in on
};

// The URL base under which another device at home reaches this server (scheme://host:port):
// - a Host header naming a private host is kept, with its port (443 for https and 80 otherwise when it has
//   none);
// - otherwise the best local address stands in for the host, with the port this server received the
//   request on (the request's own port belongs to the name it used: a tunnel, a proxy, localhost), over
//   plain HTTP, which is what this server speaks;
// - without a local address the request's own host and port are kept.
// A Host header that is not a plain host name, IPv4 or bracketed IPv6 address with an optional numeric port
// is not used at all; nullopt when nothing usable remains.
std::optional<std::string> lan_base(const RequestOrigin& origin, const std::function<std::string()>& best_ip);

}  // namespace vidloom::account

/*
 * Finds the address this machine has on its local network. The /proc/net/route text is parsed for
 * the default route's interface, getifaddrs lists each up IPv4 address, and choose_lan_address
 * picks between the two. Parsing and choosing take plain values, so they work on any given table
 * or list; only lan_address reads the system.
 */
#include "lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace obrel {

std::optional<std::string> default_route_interface(const std::string& route_table) {
    std::istringstream in(route_table);
    std::string line;
    std::getline(in, line);  // the column names
    std::optional<std::string> best;
    unsigned long best_metric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        // Rows with fewer than eight fields are skipped; columns past the mask are never read.
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        constexpr unsigned long ROUTE_UP = 0x1;
        unsigned long flag_bits = 0;
        unsigned long metric_value = 0;
        try {
            // Flags are hexadecimal in the table, the metric decimal; a field that fails to parse
            // skips the row.
            flag_bits = std::stoul(flags, nullptr, 16);
            metric_value = std::stoul(metric);
        } catch (const std::exception&) {
            continue;
        }
        if (destination != "00000000" || mask != "00000000" || (flag_bits & ROUTE_UP) == 0) continue;
        // Only a strictly lower metric replaces the choice: eth0 at 100 followed by wlan0 at 600
        // keeps eth0, and equal metrics keep the first row.
        if (!best || metric_value < best_metric) {
            best = iface;
            best_metric = metric_value;
        }
    }
    return best;
}

std::string choose_lan_address(const std::optional<std::string>& default_interface,
                               const std::vector<InterfaceAddress>& addresses) {
    if (default_interface) {
        for (const auto& a : addresses) {
            // An interface can hold several addresses; the first non-loopback one listed wins.
            if (a.interface == *default_interface && !a.loopback) return a.ipv4;
        }
    }
    for (const auto& a : addresses) {
        if (!a.loopback) return a.ipv4;
    }
    // Reached when every address is loopback or the list is empty.
    return "127.0.0.1";
}

std::string lan_address() {
    // If the file cannot be read the table text is empty, no default interface is found, and the
    // first non-loopback address is used.
    std::ifstream route_file("/proc/net/route");
    std::ostringstream table;
    table << route_file.rdbuf();
    std::vector<InterfaceAddress> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // The cast below is valid only for AF_INET, so entries without an address or of
            // another family are skipped first.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            if ((entry->ifa_flags & IFF_UP) == 0) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
            addresses.push_back({entry->ifa_name, text, (entry->ifa_flags & IFF_LOOPBACK) != 0});
        }
        // Freed only after a successful getifaddrs; on failure the list stays empty.
        freeifaddrs(list);
    }
    return choose_lan_address(default_route_interface(table.str()), addresses);
}

}  // namespace obrel

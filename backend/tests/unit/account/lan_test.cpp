/*
 * Unit tests of the LAN address helpers in account/lan.h. Each test runs a table of cases under
 * SCOPED_TRACE, so a failure names its case. They pin down which host names count as private, how
 * candidate addresses rank and which one wins, how lan_base builds the base URL for devices at
 * home from a request's scheme, Host header and listening port, and what outgoing_address reports.
 */
#include "account/lan.h"

#include <gtest/gtest.h>

namespace vidloom::account {
namespace {

TEST(PrivateName, OnlyNamesOtherDevicesAtHomeCanUse) {
    // Private means 10.x, 172.16 to 172.31 or 192.168 with exactly four parts, or a name ending in
    // lower-case .local. Loopback and the empty name are not private, and 172.15 and 172.32 test
    // the edges of the middle range.
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"localhost", false},
        {"127.0.0.1", false},
        {"::1", false},
        {"10.0.0.1", true},
        {"172.16.4.4", true},
        {"172.31.255.1", true},
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"192.168.0.7", true},
        {"192.169.0.7", false},
        {"8.8.8.8", false},
        {"10.1.2", false},
        {"10.1.2.3.4", false},
        {"studio.local", true},
        {"studio.LOCAL", false},
        {"studio.localdomain", false},
        {"vidloom.example.com", false},
    };
    for (const auto& [host, expected] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(is_private_name(host), expected);
    }
}

TEST(AddressRank, HomeRangesFirstAndVpnRangesLast) {
    // 192.168 ranks 3, 172.16 to 172.31 ranks 2 and 10 ranks 1; everything else ranks 0, including
    // link-local and a three-part address.
    const std::pair<const char*, int> cases[] = {
        {"192.168.1.20", 3}, {"172.16.4.4", 2}, {"172.31.0.1", 2}, {"172.32.0.1", 0},  {"172.15.9.9", 0},
        {"172.16.4", 0},     {"10.5.0.2", 1},   {"8.8.8.8", 0},    {"169.254.1.1", 0}, {"", 0},
    };
    for (const auto& [address, expected] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(rank(address), expected);
    }
}

TEST(BestLocalIp, HighestRankWinsAndPublicAddressesNever) {
    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        std::string expected;
    };
    // Rank-0 candidates are never chosen, so a list of only public, link-local or loopback
    // addresses gives an empty string; among equal ranks the earlier candidate wins.
    const Case cases[] = {
        {"home range beats a VPN tunnel", {"10.5.0.2", "192.168.0.7"}, "192.168.0.7"},
        {"whatever the order", {"192.168.0.7", "10.5.0.2"}, "192.168.0.7"},
        {"a tunnel alone is still taken", {"127.0.1.1", "10.5.0.2"}, "10.5.0.2"},
        {"the first of equal rank", {"", "172.20.0.3", "192.168.0.7", "192.168.0.9"}, "192.168.0.7"},
        {"public only", {"203.0.113.5"}, ""},
        {"link-local only", {"169.254.3.3"}, ""},
        {"loopback only", {"127.0.0.1"}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(best_local_ip(c.candidates), c.expected);
    }
}

// scheme, host and port of a URL base, compared one by one.
struct UrlParts {
    std::string scheme, host;
    int port = 0;
    bool operator==(const UrlParts&) const = default;
};

std::optional<UrlParts> parts(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    const size_t colon_slashes = url->find("://");
    const size_t port_colon = url->rfind(':');
    if (colon_slashes == std::string::npos || port_colon <= colon_slashes) return UrlParts{"unparsable " + *url, "", 0};
    return UrlParts{url->substr(0, colon_slashes), url->substr(colon_slashes + 3, port_colon - colon_slashes - 3),
                    std::stoi(url->substr(port_colon + 1))};
}

std::ostream& operator<<(std::ostream& out, const UrlParts& p) {
    return out << p.scheme << " " << p.host << " " << p.port;
}

TEST(LanBase, KeepsPrivateHostsAndReplacesTheRest) {
    const std::string home = "192.168.1.20";
    struct Case {
        const char* name;
        const char* scheme;
        const char* host_header;
        uint16_t local_port;
        std::string best_ip;
        std::optional<UrlParts> expected;
        bool asks_for_addresses;
    };
    // A private Host header is kept with its port, or with 80 or 443 by scheme when it has none.
    // Any other host is replaced by the callback's address, with http and the listening port. With
    // no address, the request's host is used, but only when it cannot reshape the URL.
    const Case cases[] = {
        {"localhost gets the outgoing address", "http", "localhost:8789", 8789, home, UrlParts{"http", home, 8789},
         true},
        {"a .local name stays with its port", "http", "studio.local:8789", 8789, home,
         UrlParts{"http", "studio.local", 8789}, false},
        {"a private address without port: 80", "http", "10.1.2.3", 8789, home, UrlParts{"http", "10.1.2.3", 80}, false},
        {"https without port: 443", "https", "studio.local", 8789, home, UrlParts{"https", "studio.local", 443}, false},
        // Through a tunnel the request's port is the tunnel's: devices at home need the one we listen on.
        {"a public name through a tunnel", "https", "vidloom.example.com", 8789, home, UrlParts{"http", home, 8789},
         true},
        {"no local address: the host the request used", "http", "vidloom.example.com", 8789, "",
         UrlParts{"http", "vidloom.example.com", 80}, true},
        {"172.32 is public", "http", "172.32.0.1", 8789, "", UrlParts{"http", "172.32.0.1", 80}, true},
        {"IPv6 loopback keeps its brackets", "http", "[::1]:8789", 8789, "", UrlParts{"http", "[::1]", 8789}, true},
        {"letter case counts in .local", "http", "Studio.LOCAL:8789", 8789, home, UrlParts{"http", home, 8789}, true},
        {"a host that would reshape the URL is not used", "http", "evil.example/x@studio.local", 8789, "", std::nullopt,
         true},
        {"... nor its port, when an address stands in", "http", "evil.example/x@studio.local:1", 8789, home,
         UrlParts{"http", home, 8789}, true},
        {"a port out of range spoils the header", "http", "studio.local:99999", 8789, home,
         UrlParts{"http", home, 8789}, true},
        {"no Host at all and no address", "http", "", 8789, "", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        // The callback supplies the best local address; asked records whether lan_base needed it,
        // and each case checks that too.
        const auto lan = lan_base({c.scheme, c.host_header, c.local_port}, [&] {
            asked = true;
            return c.best_ip;
        });
        EXPECT_EQ(parts(lan), c.expected) << lan.value_or("(none)");
        EXPECT_EQ(asked, c.asks_for_addresses);
    }
}

TEST(OutgoingAddress, ConnectingToLoopbackNamesLoopback) {
    EXPECT_EQ(outgoing_address("127.0.0.1"), "127.0.0.1");
    // Text that is not an address gives an empty string rather than an error.
    EXPECT_EQ(outgoing_address("not an address"), "");
}

}  // namespace
}  // namespace vidloom::account

/*
 * Works out the URL base that other devices on the home network can use to reach this server.
 * lan_base parses the request's Host header strictly and keeps it when it already names a private
 * host. Otherwise it asks a caller-supplied function for a local address. system_addresses
 * supplies candidates from a routing probe and from a lookup of the host name, and best_local_ip
 * picks one of them by rank. Each lister call looks the addresses up afresh, so no state is kept
 * between calls.
 */
#include "account/lan.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

#include "core/text.h"
#include "core/unique_fd.h"

namespace vidloom::account {

namespace {

// True only for a non-empty run of ASCII digits. The empty check makes an empty dotted part fail,
// such as the gap in "10..0.1".
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The decimal value of a digit run, capped so that long runs cannot overflow.
int number(std::string_view digits) {
    int value = 0;
    // Worked: "65535" gives 65535, while "9999999" stops at 100000. Every caller treats that
    // capped value as out of range.
    for (const char c : digits) value = std::min(value * 10 + (c - '0'), 100000);
    return value;
}

// The parts of a dotted name when there are exactly four and each is all digits.
std::optional<std::array<std::string_view, 4>> dotted_quad(std::string_view host) {
    std::array<std::string_view, 4> parts;
    size_t start = 0;
    for (size_t i = 0; i < 4; ++i) {
        const size_t dot = host.find('.', start);
        // A dot must follow each of the first three parts and must be absent after the fourth. So
        // "1.2.3" fails at its third part and "1.2.3.4.5" fails at its fourth.
        if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
        parts[i] = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!all_digits(parts[i])) return std::nullopt;
        start = dot + 1;
    }
    return parts;
}

struct HostAndPort {
    std::string host;  // without brackets
    std::optional<uint16_t> port;
    bool ipv6 = false;
};

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool ipv6_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// A Host header as "name", "name:port", "[v6]" or "[v6]:port"; nullopt for anything else, so that no text of
// the client's can reshape the URL we announce (a "/", an "@", a space ...).
std::optional<HostAndPort> parse_host_header(std::string_view header) {
    header = text::trim(header);
    HostAndPort out;
    std::string_view rest;
    // Bracketed form: the text up to the first "]" may hold only hex digits, colons and dots. For
    // example, "[fe80::1]:8080" gives host "fe80::1" with ipv6 set, and the code below gives port
    // 8080.
    if (!header.empty() && header.front() == '[') {
        const size_t close = header.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view inside = header.substr(1, close - 1);
        if (inside.empty()) return std::nullopt;
        for (const char c : inside)
            if (!ipv6_char(c)) return std::nullopt;
        out.host = std::string(inside);
        out.ipv6 = true;
        rest = header.substr(close + 1);
    } else {
        // Unbracketed form: the first colon splits the name from the port. A bare IPv6 address
        // such as "::1" leaves an empty name and a rest of "::1", which the port check below
        // rejects. An empty header gives an empty host and no port rather than nullopt.
        const size_t colon = header.find(':');
        const std::string_view name = header.substr(0, colon);
        for (const char c : name)
            if (!name_char(c)) return std::nullopt;
        out.host = std::string(name);
        rest = colon == std::string_view::npos ? std::string_view() : header.substr(colon);
    }
    // Whatever follows the host must be ":" and at most five digits from 1 to 65535. A lone
    // trailing ":" is accepted and leaves the port unset, so the caller's default applies.
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        const std::string_view digits = rest.substr(1);
        if (!digits.empty()) {
            if (!all_digits(digits) || digits.size() > 5) return std::nullopt;
            const int port = number(digits);
            if (port < 1 || port > 65535) return std::nullopt;
            out.port = static_cast<uint16_t>(port);
        }
    }
    return out;
}

std::string url(const std::string& scheme, const std::string& host, bool ipv6, uint16_t port) {
    return scheme + "://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string outgoing_address(const std::string& probe) {
    sockaddr_storage target{};
    socklen_t target_size = 0;
    // The probe must be a numeric IPv4 or IPv6 address. A name fails both inet_pton calls and
    // yields an empty result without any lookup.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&target); ::inet_pton(AF_INET, probe.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(53);
        target_size = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
               ::inet_pton(AF_INET6, probe.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(53);
        target_size = sizeof(sockaddr_in6);
    } else {
        return {};
    }
    core::UniqueFd fd(::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    // Connecting a UDP socket only fixes its route. getsockname then reports the local address of
    // the interface that route uses.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), target_size) != 0) return {};
    sockaddr_storage local{};
    socklen_t local_size = sizeof(local);
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    // The family that getsockname reports decides which address field gets formatted.
    const void* address = local.ss_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr);
    if (!::inet_ntop(local.ss_family, address, text, sizeof(text))) return {};
    return text;
}

namespace {

// Every IPv4 address a lookup of the machine's own host name returns, in the order returned.
std::vector<std::string> host_name_addresses() {
    char name[256] = {};
    // The zeroed buffer and the byte held back keep the name terminated even when gethostname
    // truncates it.
    if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Asking for a single socket type stops getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<std::string> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text))) out.emplace_back(text);
    }
    return out;
}

}  // namespace

bool is_private_name(std::string_view host) {
    // Loopback forms are excluded because another device that uses them would reach itself.
    if (host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1") return false;
    if (const auto parts = dotted_quad(host)) {
        const int a = number((*parts)[0]), b = number((*parts)[1]);
        return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    }
    return host.ends_with(".local");
}

int rank(std::string_view address) {
    if (address.starts_with("192.168.")) return 3;
    // The 172 range needs its second part parsed, so only a full dotted quad qualifies there. The
    // 192.168 and 10 tests look at the prefix alone.
    if (const auto parts = dotted_quad(address); parts && (*parts)[0] == "172") {
        const int b = number((*parts)[1]);
        if (b >= 16 && b <= 31) return 2;
    }
    if (address.starts_with("10.")) return 1;
    return 0;
}

std::string best_local_ip(const std::vector<std::string>& candidates) {
    std::string best;
    for (const auto& candidate : candidates) {
        if (candidate.empty() || candidate.starts_with("127.")) continue;
        if (rank(candidate) > rank(best)) best = candidate;
    }
    return best;
}

AddressLister system_addresses(std::string probe_address) {
    // The probe is moved into the lister, and each call repeats both lookups, so a changed address
    // shows up. The outgoing address goes first and so wins ties in best_local_ip.
    return [probe = std::move(probe_address)] {
        std::vector<std::string> out;
        if (!probe.empty()) {
            if (std::string outgoing = outgoing_address(probe); !outgoing.empty()) out.push_back(std::move(outgoing));
        }
        for (auto& address : host_name_addresses()) out.push_back(std::move(address));
        return out;
    };
}

std::optional<std::string> lan_base(const RequestOrigin& origin, const std::function<std::string()>& best_ip) {
    const std::optional<HostAndPort> host = parse_host_header(origin.host_header);
    const uint16_t default_port = origin.scheme == "https" ? 443 : 80;
    const uint16_t request_port = host && host->port ? *host->port : default_port;
    if (host && !host->ipv6 && is_private_name(host->host)) return url(origin.scheme, host->host, false, request_port);
    if (const std::string ip = best_ip ? best_ip() : std::string(); !ip.empty())
        return url("http", ip, ip.find(':') != std::string::npos,
                   origin.local_port != 0 ? origin.local_port : request_port);
    if (host && !host->host.empty()) return url(origin.scheme, host->host, host->ipv6, request_port);
    return std::nullopt;
}

}  // namespace vidloom::account

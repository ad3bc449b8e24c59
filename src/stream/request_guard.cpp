/*
 * Turns the settings into an Access, the names this server answers to plus an optional token, and
 * checks each request header against it. screen_request runs its checks in a fixed order and
 * returns the first Refusal that applies. The helpers are pure string tests on views into the
 * request, and is_served_origin reduces to is_served_host once the scheme is stripped. Names in
 * Access are lowercased when made, and hosts are compared with ASCII case folded, so either side
 * may differ in case.
 */
#include "stream/request_guard.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>

#include <boost/asio/ip/address.hpp>

#include <boost/beast/websocket/rfc6455.hpp>

namespace kelvaro {

namespace http = boost::beast::http;

namespace {

using namespace std::string_view_literals;

// Only ASCII A–Z is folded. The ranges comparison returns false when the lengths differ, so
// "LocalHost" equals "localhost" but "localhost" does not equal "localhost.".
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, {}, lower, lower);
}

// Only the shape is checked: one to five digits, so any such string passes whatever its value.
bool is_port(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The authority of an absolute-form target ("http://localhost:8765/"), which stands in for Host;
// nothing for a target of another form.
std::optional<std::string_view> absolute_target_authority(std::string_view target) {
    const auto scheme_end = target.find("://");
    if (target.starts_with('/') || scheme_end == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = target.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

} // namespace

// Index 21 may only be A, Q, g or w, the Base64 values 0, 16, 32 and 48, whose low four bits are
// zero.
bool is_websocket_key(std::string_view key) {
    // 16 bytes in Base64: 22 characters, the last carrying only 4 bits, then "==".
    constexpr std::string_view last_chars = "AQgw";
    return key.size() == 24 && key.ends_with("==") &&
           std::all_of(key.begin(), key.begin() + 22, is_base64_char) &&
           last_chars.find(key[21]) != std::string_view::npos;
}

// The host must begin with a served name and have nothing after it or ":" and digits.
// "LOCALHOST:8765" and "[::1]:80" pass, while "localhost.example" fails because ".example" is not
// a port.
bool is_served_host(std::string_view host, const Access& access) {
    const auto names_it = [host](std::string_view name) {
        if (host.size() < name.size() || !equal_ignoring_case(host.substr(0, name.size()), name))
            return false;
        const std::string_view port = host.substr(name.size());
        return port.empty() || (port.front() == ':' && is_port(port.substr(1)));
    };
    // The loopback names are served whatever `access` holds.
    constexpr std::array loopback{"localhost"sv, "127.0.0.1"sv, "[::1]"sv};
    return std::ranges::any_of(loopback, names_it) || std::ranges::any_of(access.names, names_it);
}

bool is_served_origin(std::string_view origin, const Access& access) {
    for (const std::string_view scheme : {"http://"sv, "https://"sv})
        if (origin.size() > scheme.size() &&
            equal_ignoring_case(origin.substr(0, scheme.size()), scheme))
            return is_served_host(origin.substr(scheme.size()), access);
    return false; // "null", file pages, extensions and every other scheme
}

Access access_for(const Settings& settings) {
    // Loopback only, no names are added, so only the built-in loopback names match.
    Access access{.names = {}, .token = settings.token}; // a token given is asked for, anywhere
    if (settings.loopback_only())
        return access;
    // Names are lowercased so that matching is case-free, and empty names and duplicates are
    // dropped.
    const auto add = [&access](std::string name) {
        std::ranges::transform(name, name.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        if (!name.empty() && std::ranges::find(access.names, name) == access.names.end())
            access.names.push_back(std::move(name));
    };
    // IPv6 is bracketed to match the form it takes in Host and Origin.
    const auto as_host = [](const boost::asio::ip::address& address) {
        return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    };
    boost::system::error_code not_an_address;
    const auto configured = boost::asio::ip::make_address(settings.host, not_an_address);
    if (not_an_address)
        add(settings.host);
    else if (!configured.is_unspecified())
        add(as_host(configured));
    std::array<char, 256> machine{};
    // Passing size - 1 keeps the last, zero-initialised byte, so a truncated name still ends in a
    // terminator.
    if (gethostname(machine.data(), machine.size() - 1) == 0)
        add(machine.data());
    // Clients elsewhere name the server by the address they reach it at.
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP))
                continue;
            if (entry->ifa_addr->sa_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                // ntohl turns the network-order address into the host-order integer that
                // address_v4 takes.
                add(as_host(boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr))));
            } else if (entry->ifa_addr->sa_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                boost::asio::ip::address_v6::bytes_type bytes;
                std::copy_n(v6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
                const boost::asio::ip::address_v6 address(bytes);
                if (!address.is_link_local()) // a zone would be needed to name it
                    add(as_host(address));
            }
        }
        // This is freed only when getifaddrs succeeded, which is the only case where `interfaces`
        // was filled.
        freeifaddrs(interfaces);
    }
    return access;
}

// The first place that holds a token wins, even if a later place holds the right one. The views
// point into `request` and live only as long as it does.
std::string_view shown_token(const http::request_header<>& request) {
    const std::string_view authorization = request[http::field::authorization];
    // The "Bearer " scheme is matched case-free. A size above 7 ensures the token is not empty.
    if (authorization.size() > 7 && equal_ignoring_case(authorization.substr(0, 7), "Bearer "))
        return authorization.substr(7);
    const std::string_view target = request.target();
    if (const auto query = target.find('?'); query != std::string_view::npos) {
        std::string_view rest = target.substr(query + 1);
        while (!rest.empty()) {
            const std::string_view pair = rest.substr(0, rest.find('&'));
            if (pair.starts_with("token="))
                return pair.substr(6);
            // min stops at the last pair, which has no '&' after it.
            rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        }
    }
    std::string_view cookies = request[http::field::cookie];
    while (!cookies.empty()) {
        std::string_view cookie = cookies.substr(0, cookies.find(';'));
        cookies.remove_prefix(std::min(cookies.size(), cookie.size() + 1));
        while (cookie.starts_with(' '))
            cookie.remove_prefix(1);
        // The name must be followed directly by '=', so "kelvaro_tokenx=..." is skipped. "a=1;
        // kelvaro_token=abc" gives "abc".
        if (cookie.starts_with(token_cookie) && cookie.substr(token_cookie.size()).starts_with('='))
            return cookie.substr(token_cookie.size() + 1);
    }
    return {};
}

namespace {

// Compares in a time that does not depend on where the two first differ.
bool same_secret(std::string_view shown, std::string_view secret) {
    // A length mismatch seeds a nonzero difference. The loop always runs over the secret's length
    // and pads a shorter shown value with zeros, so the time depends only on the secret's length.
    unsigned char difference = shown.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(secret[i] ^ (i < shown.size() ? shown[i] : 0));
    return difference == 0;
}

} // namespace

std::optional<Refusal> screen_request(const http::request_header<>& request, bool has_body,
                                      const Access& access) {
    // HTTP/1.1 requires exactly one Host; HTTP/1.0 clients may leave it out, and browsers, the
    // only clients DNS rebinding can steer, always send it.
    const auto hosts = request.count(http::field::host);
    // version() is 11 for HTTP/1.1, so a 1.0 request (10) may omit Host.
    if (hosts > 1 || (hosts == 0 && request.version() >= 11))
        return Refusal{http::status::bad_request, "A request needs exactly one Host header."};
    // An absolute-form target names the server itself, and then it counts, not Host.
    const auto authority = absolute_target_authority(request.target());
    // When both a Host header and an absolute-form authority are present, both must name this
    // server.
    if ((hosts == 1 && !is_served_host(request[http::field::host], access)) ||
        (authority && !is_served_host(*authority, access)))
        return Refusal{http::status::forbidden,
                       access.names.empty() ? "Only localhost, 127.0.0.1 or [::1] is served."
                                            : "That host name is not this server's."};
    // A browser names the page behind every WebSocket and cross-origin request; several Origin
    // headers are no browser's, and are treated as foreign.
    const auto [first, end] = request.equal_range(http::field::origin);
    // A request with no Origin, from a non-browser client, passes this check.
    if (first != end && (std::next(first) != end || !is_served_origin(first->value(), access)))
        return Refusal{http::status::forbidden, "Pages from other sites may not use Kelvaro."};
    // With no token configured, this check is skipped.
    if (!access.token.empty() && !same_secret(shown_token(request), access.token))
        return Refusal{http::status::unauthorized,
                       "An access token is needed: ?token=... or Authorization: Bearer ..."};
    // The body is checked after the token, so an unauthenticated request with a body is answered
    // 401, not 413.
    if (has_body)
        return Refusal{http::status::payload_too_large, "Requests with a body are not accepted."};
    // Only upgrade requests have their key checked.
    if (boost::beast::websocket::is_upgrade(request) &&
        !is_websocket_key(request[http::field::sec_websocket_key]))
        return Refusal{http::status::bad_request, "Sec-WebSocket-Key must be 16 bytes in Base64."};
    return std::nullopt;
}

} // namespace kelvaro

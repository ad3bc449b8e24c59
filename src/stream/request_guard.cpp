#include "stream/request_guard.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <boost/beast/websocket/rfc6455.hpp>

namespace kelvaro {

namespace http = boost::beast::http;

namespace {

using namespace std::string_view_literals;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, {}, lower, lower);
}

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

bool is_websocket_key(std::string_view key) {
    // 16 bytes in Base64: 22 characters, the last carrying only 4 bits, then "==".
    constexpr std::string_view last_chars = "AQgw";
    return key.size() == 24 && key.ends_with("==") &&
           std::all_of(key.begin(), key.begin() + 22, is_base64_char) &&
           last_chars.find(key[21]) != std::string_view::npos;
}

bool is_loopback_host(std::string_view host) {
    constexpr std::array names{"localhost"sv, "127.0.0.1"sv, "[::1]"sv};
    return std::ranges::any_of(names, [host](std::string_view name) {
        if (host.size() < name.size() || !equal_ignoring_case(host.substr(0, name.size()), name))
            return false;
        const std::string_view port = host.substr(name.size());
        return port.empty() || (port.front() == ':' && is_port(port.substr(1)));
    });
}

bool is_loopback_origin(std::string_view origin) {
    for (const std::string_view scheme : {"http://"sv, "https://"sv})
        if (origin.size() > scheme.size() &&
            equal_ignoring_case(origin.substr(0, scheme.size()), scheme))
            return is_loopback_host(origin.substr(scheme.size()));
    return false; // "null", file pages, extensions and every other scheme
}

std::optional<Refusal> screen_request(const http::request_header<>& request, bool has_body) {
    // HTTP/1.1 requires exactly one Host; HTTP/1.0 clients may leave it out, and browsers, the
    // only clients DNS rebinding can steer, always send it.
    const auto hosts = request.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && request.version() >= 11))
        return Refusal{http::status::bad_request, "A request needs exactly one Host header."};
    // An absolute-form target names the server itself, and then it counts, not Host.
    const auto authority = absolute_target_authority(request.target());
    if ((hosts == 1 && !is_loopback_host(request[http::field::host])) ||
        (authority && !is_loopback_host(*authority)))
        return Refusal{http::status::forbidden, "Only localhost, 127.0.0.1 or [::1] is served."};
    // A browser names the page behind every WebSocket and cross-origin request; several Origin
    // headers are no browser's, and are treated as foreign.
    const auto [first, end] = request.equal_range(http::field::origin);
    if (first != end && (std::next(first) != end || !is_loopback_origin(first->value())))
        return Refusal{http::status::forbidden, "Pages from other sites may not use Kelvaro."};
    if (has_body)
        return Refusal{http::status::payload_too_large, "Requests with a body are not accepted."};
    if (boost::beast::websocket::is_upgrade(request) &&
        !is_websocket_key(request[http::field::sec_websocket_key]))
        return Refusal{http::status::bad_request, "Sec-WebSocket-Key must be 16 bytes in Base64."};
    return std::nullopt;
}

} // namespace kelvaro

#include "stream/request_guard.hpp"

#include <algorithm>
#include <array>
#include <iterator>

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

} // namespace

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
    if (hosts == 1 && !is_loopback_host(request[http::field::host]))
        return Refusal{http::status::forbidden, "Only localhost, 127.0.0.1 or [::1] is served."};
    // A browser names the page behind every WebSocket and cross-origin request; several Origin
    // headers are no browser's, and are treated as foreign.
    const auto [first, end] = request.equal_range(http::field::origin);
    if (first != end && (std::next(first) != end || !is_loopback_origin(first->value())))
        return Refusal{http::status::forbidden, "Pages from other sites may not use Kelvaro."};
    if (has_body)
        return Refusal{http::status::payload_too_large, "Requests with a body are not accepted."};
    return std::nullopt;
}

} // namespace kelvaro

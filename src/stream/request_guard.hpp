#pragma once
// Which requests this server answers at all. The listener is on loopback unless the settings say
// otherwise, but any web page the user visits can make the browser connect to localhost: a
// WebSocket from a foreign page carries that page's Origin, and a foreign name rebound to
// 127.0.0.1 (DNS rebinding) carries that name in Host. Both are refused before anything is served.
// Served beyond loopback, every request must also show the access token. Main thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "settings.hpp"

namespace kelvaro {

// Who is served: the names a request may give for this server, in Host, in an absolute target or
// in an Origin, and the token it must show when there is one. Made once from the settings.
struct Access {
    std::vector<std::string> names; // beyond localhost, 127.0.0.1 and [::1]; IPv6 in brackets
    std::string token;              // empty: none is asked for
};

// The token of the settings, if any. Loopback only, the settings say: no names beyond the
// loopback ones. Beyond loopback: the configured host, this machine's name and the addresses of
// its interfaces.
[[nodiscard]] Access access_for(const Settings& settings);

// A Host value naming this server, with or without a port: localhost, 127.0.0.1, [::1] or one of
// the names of `access`.
[[nodiscard]] bool is_served_host(std::string_view host, const Access& access = {});

// An Origin naming this server: http or https, a served host, any port. "null" is not one.
[[nodiscard]] bool is_served_origin(std::string_view origin, const Access& access = {});

// The token a request shows: in "Authorization: Bearer …", in the query ("?token=…"), or in the
// cookie the viewer page sets; empty when none.
[[nodiscard]] std::string_view shown_token(const boost::beast::http::request_header<>& request);

inline constexpr std::string_view token_cookie = "kelvaro_token";

// A Sec-WebSocket-Key as a client must make it: 16 bytes in Base64.
[[nodiscard]] bool is_websocket_key(std::string_view key);

struct Refusal {
    boost::beast::http::status status;
    std::string reason; // one short line, the body of the answer
};

// Why a request, whose header has been read, is refused; nothing when it may be served.
// `has_body`: the header announces a body (Content-Length above zero, or chunked).
[[nodiscard]] std::optional<Refusal>
screen_request(const boost::beast::http::request_header<>& request, bool has_body,
               const Access& access = {});

} // namespace kelvaro

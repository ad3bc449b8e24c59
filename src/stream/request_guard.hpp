#pragma once
// Which requests this local server answers at all. The listener is on loopback only, but any web
// page the user visits can make the browser connect to localhost: a WebSocket from a foreign page
// carries that page's Origin, and a foreign name rebound to 127.0.0.1 (DNS rebinding) carries that
// name in Host. Both are refused before anything is served. Pure functions, main thread.

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

namespace kelvaro {

// A Host value naming this machine: localhost, 127.0.0.1 or [::1], with or without a port.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// An Origin naming this machine: http or https, a loopback host, any port. "null" is not one.
[[nodiscard]] bool is_loopback_origin(std::string_view origin);

// A Sec-WebSocket-Key as a client must make it: 16 bytes in Base64.
[[nodiscard]] bool is_websocket_key(std::string_view key);

struct Refusal {
    boost::beast::http::status status;
    std::string reason; // one short line, the body of the answer
};

// Why a request, whose header has been read, is refused; nothing when it may be served.
// `has_body`: the header announces a body (Content-Length above zero, or chunked).
[[nodiscard]] std::optional<Refusal>
screen_request(const boost::beast::http::request_header<>& request, bool has_body);

} // namespace kelvaro

#pragma once
// The answers to plain HTTP requests on the WebSocket port: the viewer page and its files, the
// latest frame as one JPEG, the MJPEG stream, and refusals. Main thread, like the listener.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "avatar_direction.hpp"
#include "stream/request_guard.hpp"
#include "stream/server_context.hpp"

namespace kelvaro {

using HttpRequest = boost::beast::http::request<boost::beast::http::empty_body>;

inline constexpr std::string_view mjpeg_boundary = "kelvaroframe";
inline constexpr std::chrono::seconds linger_deadline{1}; // reading away what a refusal left

// The Content-Type of a viewer file, from its name.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

// Answers one screened request that is not a WebSocket upgrade: GET or HEAD of "/" (the viewer),
// a viewer file, "/frame.jpg", "/stream.mjpg" or "/health"; 404 or 405 otherwise, and 404 for all
// but "/health" and "/model.json" when the settings turn the viewer off. An MJPEG stream lasts
// until the client goes. True when the connection may carry another request.
[[nodiscard]] boost::asio::awaitable<bool>
answer_http(std::shared_ptr<boost::beast::tcp_stream> stream, const HttpRequest& request,
            const ServerContext& server);

// The text of GET /health: the frames drawn, the render thread's state and its error, the open
// connections and the seconds since serving began, as one JSON object.
[[nodiscard]] std::string health_report(const ServerContext& server);

// The text of GET /model.json: the model's parameters (id, minimum, maximum, default), its
// expressions, and its motion groups with how many motions each has, as one JSON object.
[[nodiscard]] std::string model_report(const ModelDescription& model);

// Answers with the refusal and closes the connection without cutting the answer off.
boost::asio::awaitable<void> refuse(boost::beast::tcp_stream& stream, const Refusal& refusal,
                                    unsigned http_version = 11);

} // namespace kelvaro

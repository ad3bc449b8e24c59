#include "stream/http_responder.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "avatar_state.hpp"
#include "stream/frame_pacing.hpp"
#include "stream/web_assets.hpp"

namespace kelvaro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

using namespace std::string_view_literals;

// Every body is a view: of a viewer file, of the shared frame record, or of a constant text, each
// alive until the write has finished.
using Response = http::response<http::span_body<const char>>;

// The viewer runs on this server alone: its scripts, styles, the WebSocket and nothing else.
// Blob media is an audio file the user picked.
constexpr std::string_view viewer_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self'";

constexpr std::string_view mjpeg_part_end = "\r\n--kelvaroframe\r\n";
static_assert(mjpeg_part_end.substr(4, mjpeg_boundary.size()) == mjpeg_boundary);

Response make_response(const HttpRequest& request, http::status status,
                       std::string_view content_type, std::string_view body) {
    Response response{status, request.version()};
    response.set(http::field::server, "Kelvaro");
    response.set(http::field::content_type, content_type);
    response.set("X-Content-Type-Options", "nosniff");
    response.content_length(body.size());
    if (request.method() != http::verb::head)
        response.body() = {body.data(), body.size()};
    response.keep_alive(request.keep_alive());
    return response;
}

Response text_response(const HttpRequest& request, http::status status, std::string_view text) {
    return make_response(request, status, "text/plain; charset=utf-8", text);
}

// Beast reports a message that ends its connection as end_of_stream: here that is success.
template <typename Message>
asio::awaitable<bool> write_message(beast::tcp_stream& stream, const Message& message) {
    stream.expires_after(send_deadline);
    auto [error, sent] = co_await http::async_write(stream, message, as_result);
    co_return !error || error == http::error::end_of_stream;
}

// True when the connection may carry another request.
asio::awaitable<bool> send(beast::tcp_stream& stream, const Response& response) {
    co_return co_await write_message(stream, response) && response.keep_alive();
}

const WebAsset* find_asset(std::string_view path) {
    const auto assets = web_assets();
    const auto found = std::ranges::find(assets, path, &WebAsset::path);
    return found == assets.end() ? nullptr : &*found;
}

asio::awaitable<boost::system::error_code> send_mjpeg_part(beast::tcp_stream& stream,
                                                           const EncodedFrame& frame) {
    const std::string head =
        "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame.jpeg.size()) +
        "\r\n\r\n";
    const std::array parts{asio::buffer(head), asio::buffer(frame.jpeg),
                           asio::buffer(mjpeg_part_end)};
    auto [error, sent] = co_await asio::async_write(stream, parts, as_result);
    co_return error;
}

// An MJPEG client never sends anything that matters; its reads only tell when it has gone, which
// matters while no frame is being sent (the render thread stopped before the first one).
asio::awaitable<void> discard_until_closed(beast::tcp_stream& stream) {
    std::array<char, 512> sink;
    for (;;) {
        if (auto [error, size] = co_await stream.async_read_some(asio::buffer(sink), as_result);
            error)
            co_return;
    }
}

asio::awaitable<void> stream_mjpeg(std::shared_ptr<beast::tcp_stream> stream,
                                   const HttpRequest& request, std::chrono::nanoseconds pause) {
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.set(http::field::server, "Kelvaro");
    response.set(http::field::content_type,
                 "multipart/x-mixed-replace; boundary=" + std::string(mjpeg_boundary));
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.keep_alive(false); // the body ends when the connection does
    if (!co_await write_message(*stream, response) || request.method() == http::verb::head)
        co_return;
    // The boundary follows every part rather than leading it, so a client shows a part as soon as
    // it has arrived instead of when the next one starts.
    const std::string_view opening = mjpeg_part_end.substr(2);
    if (auto [error, sent] = co_await asio::async_write(*stream, asio::buffer(opening), as_result);
        error)
        co_return;
    stream->expires_never(); // pace_frames keeps its own deadline on every send
    co_await (discard_until_closed(*stream) || pace_frames(stream, send_mjpeg_part, pause));
}

// The path of a target, without its query: "/frame.jpg?x" or, in the absolute form a proxy would
// send (its authority screened already), "http://localhost:8765/frame.jpg".
std::string_view path_of(std::string_view target) {
    if (const auto scheme_end = target.find("://");
        !target.starts_with('/') && scheme_end != std::string_view::npos) {
        const auto path_start = target.find('/', scheme_end + 3);
        target = path_start == std::string_view::npos ? "/"sv : target.substr(path_start);
    }
    return target.substr(0, target.find('?'));
}

} // namespace

std::string_view content_type_for(std::string_view path) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> types{{
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"},
    }};
    for (const auto& [extension, type] : types)
        if (path.ends_with(extension))
            return type;
    return "application/octet-stream";
}

std::string health_report(const ServerContext& server) {
    const RenderStatus::Snapshot render = render_status.snapshot();
    constexpr std::array state_names{"drawing", "stopped", "failed"};
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> json(text);
    json.StartObject();
    json.Key("frames");
    json.Uint64(render.frames);
    json.Key("render");
    json.String(state_names[static_cast<std::size_t>(render.state)]);
    json.Key("error");
    if (render.error.empty())
        json.Null();
    else
        json.String(render.error.c_str(), static_cast<rapidjson::SizeType>(render.error.size()));
    json.Key("connections");
    json.Uint64(server.connections.size());
    json.Key("uptime");
    json.Double(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - server.started).count());
    json.EndObject();
    return std::string(text.GetString(), text.GetSize()) + '\n';
}

// /model.json: what a client needs to build a control panel, from the model that is loaded.
std::string model_report(const ModelDescription& model) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> json(text);
    const auto string = [&json](const std::string& value) {
        json.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    };
    json.StartObject();
    json.Key("parameters");
    json.StartArray();
    for (const ModelDescription::Parameter& parameter : model.parameters) {
        json.StartObject();
        json.Key("id");
        string(parameter.id);
        json.Key("minimum");
        json.Double(parameter.minimum);
        json.Key("maximum");
        json.Double(parameter.maximum);
        json.Key("default");
        json.Double(parameter.default_value);
        json.EndObject();
    }
    json.EndArray();
    json.Key("expressions");
    json.StartArray();
    for (const std::string& name : model.expressions)
        string(name);
    json.EndArray();
    json.Key("motions"); // group name: how many motions it has
    json.StartObject();
    for (const ModelDescription::MotionGroup& group : model.motion_groups) {
        string(group.name);
        json.Uint64(group.count);
    }
    json.EndObject();
    json.EndObject();
    return std::string(text.GetString(), text.GetSize()) + '\n';
}

asio::awaitable<bool> answer_http(std::shared_ptr<beast::tcp_stream> stream,
                                  const HttpRequest& request, const ServerContext& server) {
    const std::string_view path = path_of(request.target());
    const bool health = path == "/health";    // for supervisors: served with the viewer off too
    const bool model = path == "/model.json"; // for WebSocket clients: also with the viewer off
    if (!server.settings.viewer && !health && !model)
        co_return co_await send(*stream, text_response(request, http::status::not_found,
                                                       "Only WebSocket is served here.\n"));
    const WebAsset* asset = find_asset(path == "/" ? "/index.html"sv : path);
    const bool known = asset || health || model || path == "/frame.jpg" || path == "/stream.mjpg";
    if (!known)
        co_return co_await send(*stream, text_response(request, http::status::not_found,
                                                       "Nothing here. The viewer is at /.\n"));
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        Response response = text_response(request, http::status::method_not_allowed,
                                          "Only GET and HEAD are answered here.\n");
        response.set(http::field::allow, "GET, HEAD");
        co_return co_await send(*stream, response);
    }

    if (health) {
        const std::string report = health_report(server); // alive until the write has finished
        Response response = make_response(request, http::status::ok, "application/json", report);
        response.set(http::field::cache_control, "no-store");
        co_return co_await send(*stream, response);
    }
    if (model) {
        const auto description = model_description.load();
        if (!description) {
            Response response = text_response(request, http::status::service_unavailable,
                                              "The model is not loaded yet.\n");
            response.set(http::field::retry_after, "1");
            co_return co_await send(*stream, response);
        }
        const std::string report = model_report(*description); // alive until written
        Response response = make_response(request, http::status::ok, "application/json", report);
        response.set(http::field::cache_control, "no-cache");
        co_return co_await send(*stream, response);
    }
    if (path == "/stream.mjpg") {
        co_await stream_mjpeg(stream, request, server.settings.frame_interval());
        co_return false;
    }
    if (path == "/frame.jpg") {
        const Watching watching; // a frame is drawn for this request, if none was just now
        // Held until the write has finished.
        const FrameRecord frame = co_await first_frame(server.settings.frame_interval());
        if (!frame) {
            Response response = text_response(request, http::status::service_unavailable,
                                              "No frame has been drawn yet.\n");
            response.set(http::field::retry_after, "1");
            co_return co_await send(*stream, response);
        }
        Response response = make_response(request, http::status::ok, "image/jpeg", frame->jpeg);
        response.set(http::field::cache_control, "no-store");
        co_return co_await send(*stream, response);
    }
    Response response =
        make_response(request, http::status::ok, content_type_for(asset->path), asset->content);
    response.set(http::field::cache_control, "no-cache");
    if (asset->path.ends_with(".html")) {
        response.set("Content-Security-Policy", viewer_policy);
        // The page's own requests, its files and its WebSocket, then carry the token it was
        // opened with. (The request was let in, so the token shown is the right one.)
        if (!server.access.token.empty())
            response.set(http::field::set_cookie, std::string(token_cookie) + "=" +
                                                      std::string(shown_token(request)) +
                                                      "; Path=/; HttpOnly; SameSite=Strict");
    }
    co_return co_await send(*stream, response);
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, const Refusal& refusal,
                             unsigned http_version) {
    HttpRequest request{http::verb::get, "/", http_version}; // answered as a GET that ends it all
    request.keep_alive(false);
    const std::string text = refusal.reason + '\n';
    Response response = text_response(request, refusal.status, text);
    if (refusal.status == http::status::unauthorized)
        response.set(http::field::www_authenticate, "Bearer");
    if (!co_await write_message(stream, response))
        co_return;
    // The client may still be sending what was refused. Closing with unread bytes would reset the
    // connection, and a reset can destroy the answer before the client has read it; so the
    // sending side is shut first, and what still arrives is read away until the client closes,
    // for a short while at most.
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream.expires_after(linger_deadline);
    std::array<char, 4096> sink;
    for (;;) {
        if (auto [error, size] = co_await stream.async_read_some(asio::buffer(sink), as_result);
            error)
            co_return;
    }
}

} // namespace kelvaro

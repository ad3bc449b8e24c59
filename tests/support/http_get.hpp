#pragma once
// One HTTP GET to the program on 127.0.0.1, with a deadline, for tests that need an answer's body
// and nothing more.

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace test {

// The body of GET `path`; empty when no answer came within the timeout. `status`, when given,
// gets the answer's status (0 without one).
inline std::string http_get(const std::string& path, unsigned short port = 8765,
                            unsigned* status = nullptr,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    beast::flat_buffer buffer;
    http::request<http::empty_body> request{http::verb::get, path, 11};
    request.set(http::field::host, "localhost:" + std::to_string(port));
    http::response<http::string_body> response;
    stream.async_connect({asio::ip::make_address("127.0.0.1"), port}, [&](beast::error_code error) {
        if (!error)
            http::async_write(stream, request, [&](beast::error_code, std::size_t) {
                http::async_read(stream, buffer, response, [](beast::error_code, std::size_t) {});
            });
    });
    io.run();
    if (status)
        *status = response.result_int();
    return response.body();
}

} // namespace test

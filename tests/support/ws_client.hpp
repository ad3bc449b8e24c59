/*
 * Connects once in the constructor, blocking, by TCP with retries and then the WebSocket
 * handshake. After that a test sends and reads on that one connection. Sends and close are
 * blocking calls on the stream. Each read instead starts an asynchronous read and runs the private
 * io_context until it finishes, so the stream's expiry can cut it off.
 */
#pragma once
// A real WebSocket client (Beast) for the end-to-end tests. Every read has a deadline; a missed
// deadline closes the connection and throws.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace test {

class WsClient {
  public:
    // Connects to 127.0.0.1 on the port at the given path, retrying while the server starts.
    explicit WsClient(unsigned short port, const std::string& path = "/",
                      std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        namespace asio = boost::asio;
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        const auto until = std::chrono::steady_clock::now() + patience;
        for (;;) {
            boost::system::error_code error;
            boost::beast::get_lowest_layer(ws_).socket().connect(endpoint, error);
            if (!error)
                break;
            // Closing after a failed attempt lets the next connect open the socket anew.
            boost::beast::get_lowest_layer(ws_).socket().close();
            // The deadline is checked only after a failed attempt, so at least one connect is
            // always tried, and the last error is the one thrown.
            if (std::chrono::steady_clock::now() > until)
                throw boost::system::system_error(error, "cannot connect");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ws_.handshake("localhost:" + std::to_string(port), path);
    }

    std::string read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // This expiry on the TCP layer makes the pending read finish with an error once the
        // timeout passes.
        boost::beast::get_lowest_layer(ws_).expires_after(timeout);
        boost::beast::flat_buffer buffer;
        boost::system::error_code error;
        ws_.async_read(buffer, [&error](boost::system::error_code e, std::size_t) { error = e; });
        // run() returns once the read has finished and no work is left, so restart() is needed
        // before each later run.
        io_.restart();
        io_.run();
        if (error)
            throw boost::system::system_error(error, "read");
        return boost::beast::buffers_to_string(buffer.data());
    }

    void send_text(std::string_view text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    void send_binary(std::string_view bytes) {
        ws_.binary(true);
        ws_.write(boost::asio::buffer(bytes));
    }
    void close() { ws_.close(boost::beast::websocket::close_code::normal); }

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
};

} // namespace test

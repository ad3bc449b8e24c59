#pragma once
// A WebSocket client on a plain TCP socket to the server on 127.0.0.1, for bytes no well-behaved
// client sends: hand-built frames after a real upgrade, or no upgrade at all. Blocking POSIX calls,
// every wait with a deadline; one thread.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace test {

// The first byte of a frame: FIN, the three reserved bits, the opcode.
namespace frame_bits {
constexpr std::uint8_t fin = 0x80, rsv1 = 0x40, rsv2 = 0x20, rsv3 = 0x10;
constexpr std::uint8_t continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9,
                       pong = 0xA;
} // namespace frame_bits

// A frame as a client sends it, the payload masked unless `masked` is false. The length takes its
// shortest form.
inline std::string client_frame(std::uint8_t first_byte, std::string_view payload,
                                bool masked = true) {
    std::string frame(1, static_cast<char>(first_byte));
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    const std::uint64_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(mask_bit | size);
    } else {
        const int length_bytes = size <= 0xFFFF ? 2 : 8;
        frame += static_cast<char>(mask_bit | (length_bytes == 2 ? 126 : 127));
        for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8)
            frame += static_cast<char>(size >> shift);
    }
    constexpr std::array<char, 4> key{'\x37', '\xfa', '\x21', '\x3d'};
    if (masked)
        frame.append(key.data(), key.size());
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return frame;
}

// A close frame's payload: the code, big-endian, then the reason.
inline std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}.append(reason);
}

// The Host header of a request to the server on the port, as a browser on this machine sends it.
inline std::string host_header(unsigned short port) {
    return "Host: localhost:" + std::to_string(port) + "\r\n";
}

// A WebSocket upgrade of "/" as a browser on this machine would send it, minus the Origin.
inline std::string upgrade_request(unsigned short port) {
    return "GET / HTTP/1.1\r\n" + host_header(port) +
           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A frame as the server sends it (unmasked).
struct ServerFrame {
    std::uint8_t first_byte;
    std::string payload;

    [[nodiscard]] std::uint8_t opcode() const { return first_byte & 0x0F; }
};

class RawConnection {
  public:
    // Connects, retrying while the server starts. A receive buffer size, when given, is set before
    // connecting so that the window the server sees is that small from the start.
    explicit RawConnection(unsigned short port, std::optional<int> receive_buffer = std::nullopt,
                           std::chrono::milliseconds patience = std::chrono::seconds(10))
        : port_(port) {
        const auto until = std::chrono::steady_clock::now() + patience;
        for (;;) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0)
                throw std::system_error(errno, std::generic_category(), "socket");
            if (receive_buffer)
                setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(port);
            server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0)
                break;
            const int error = errno;
            ::close(fd_);
            if (std::chrono::steady_clock::now() > until)
                throw std::system_error(error, std::generic_category(), "connect");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Whether the server has ended the connection, by a close or a reset, seen without reading
    // what is still queued before the end.
    [[nodiscard]] bool ended() const {
        pollfd state{fd_, POLLRDHUP, 0};
        return poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    // Sends the upgrade request and reads the answer's header; throws unless it is a 101.
    // Frames that follow at once stay buffered for next_frame().
    void upgrade() {
        send(upgrade_request(port_));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t end;
        while ((end = received_.find("\r\n\r\n")) == std::string::npos)
            if (!receive_some(until))
                throw std::runtime_error("the connection ended before the upgrade's answer");
        if (!received_.starts_with("HTTP/1.1 101 "))
            throw std::runtime_error("not upgraded: " + received_.substr(0, received_.find('\r')));
        received_.erase(0, end + 4);
    }

    // Writes all the bytes, reading whatever arrives meanwhile so that the server, which streams
    // frames all the time, is never stuck on a full window while this waits for its own. Stops
    // quietly when the server has closed or reset the connection.
    void send(std::string_view bytes,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!bytes.empty()) {
            pollfd ready{fd_, POLLIN | POLLOUT, 0};
            wait(ready, until);
            if ((ready.revents & POLLIN) && !receive_some(until))
                return;
            if (ready.revents & POLLOUT) {
                const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN && errno != EINTR)
                    return; // EPIPE or ECONNRESET: the server has gone from this connection
                if (sent > 0)
                    bytes.remove_prefix(static_cast<std::size_t>(sent));
            }
        }
    }

    // The next whole frame; nothing when the connection ended first (closed or reset). Throws when
    // the timeout passes.
    std::optional<ServerFrame>
    next_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto frame = take_frame())
                return frame;
            if (!receive_some(until))
                return std::nullopt;
        }
    }

    // Everything the server sends until it ends the connection; throws when the timeout passes.
    std::string read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (receive_some(until)) {
        }
        return std::exchange(received_, {});
    }

  private:
    static void wait(pollfd& ready, std::chrono::steady_clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw std::runtime_error("timed out");
            if (poll(&ready, 1, static_cast<int>(left.count())) > 0)
                return;
        }
    }

    // Appends what has arrived; false when the connection has ended (closed or reset).
    bool receive_some(std::chrono::steady_clock::time_point until) {
        for (;;) {
            char chunk[64 * 1024];
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got > 0) {
                received_.append(chunk, static_cast<std::size_t>(got));
                return true;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR))
                return false;
            pollfd ready{fd_, POLLIN, 0};
            wait(ready, until);
        }
    }

    std::optional<ServerFrame> take_frame() {
        if (received_.size() < 2)
            return std::nullopt;
        const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(received_[i]); };
        if (byte(1) & 0x80)
            throw std::runtime_error("a masked frame from the server");
        std::uint64_t size = byte(1) & 0x7F;
        std::size_t header = 2;
        if (size >= 126) {
            const std::size_t length_bytes = size == 126 ? 2 : 8;
            if (received_.size() < header + length_bytes)
                return std::nullopt;
            size = 0;
            for (std::size_t i = 0; i < length_bytes; ++i)
                size = size << 8 | byte(header + i);
            header += length_bytes;
        }
        if (received_.size() < header + size)
            return std::nullopt;
        ServerFrame frame{byte(0), received_.substr(header, size)};
        received_.erase(0, header + size);
        return frame;
    }

    unsigned short port_;
    int fd_ = -1;
    std::string received_; // read but not yet taken
};

} // namespace test

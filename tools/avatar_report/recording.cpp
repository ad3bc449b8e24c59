/*
 * Starts the server program as a child process on a port the system picks, and talks to it over
 * one WebSocket. ServerProcess forks and execs the program with its standard output on a pipe,
 * reads that pipe until the start-up line gives the port, then makes it non-blocking so new_lines
 * can drain whatever has arrived. Recorder connects to that port and spawns a coroutine that reads
 * messages. Each record call sets where frames go, spawns a sender for its messages and runs the
 * io_context up to its deadline, so the asynchronous reading and sending happen only inside
 * record.
 */
#include "recording.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/frame_decoding.hpp"

namespace report {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The port is read after the line's last colon: a line ending in ":40123" gives 40123.
constexpr std::string_view startup_prefix = "Starting WebSocket server on ws://";
// A frame message is matched on this exact text: the base64 JPEG lies between this prefix and the
// suffix below, and any other message is skipped.
constexpr std::string_view frame_prefix = R"({"type": "frame", "data": ")";
constexpr std::string_view frame_suffix = R"("})";
constexpr auto startup_patience = 30s; // a busy machine loads the model slowly

// Takes whole lines off the front of `pending`.
std::vector<std::string> take_lines(std::string& pending) {
    std::vector<std::string> lines;
    // A line with no newline yet stays in pending for a later call: "a\nb" gives {"a"} and leaves
    // "b".
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
        lines.push_back(pending.substr(0, newline));
        pending.erase(0, newline + 1);
    }
    return lines;
}

} // namespace

ServerProcess::ServerProcess(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments) {
    // The words own the strings that argv points into, so they stay alive until execv.
    std::vector<std::string> words{program.string(), "--port", "0"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    // Both pipe ends close on exec; the dup2 copy in the child has no such flag, so only its
    // standard output stays open in the program.
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // the program never outlives the report
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Exit code 127 when execv fails; the parent then reads end of file and gives up waiting.
        _exit(127);
    }
    // The parent drops its write end, so that read returns 0 once the child's output closes.
    close(out[1]);
    output_ = out[0];
    if (pid_ < 0) {
        close(output_);
        throw std::runtime_error("cannot start " + program.string());
    }

    // The start-up line names the port the system picked.
    const auto until = Clock::now() + startup_patience;
    // Waits for output in 100 ms polls until startup_patience runs out; a poll that times out or
    // fails just tries again.
    while (port_ == 0 && Clock::now() < until) {
        pollfd ready{output_, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = read(output_, chunk, sizeof chunk);
        if (got <= 0)
            break;
        pending_.append(chunk, static_cast<std::size_t>(got));
        for (const std::string& line : take_lines(pending_)) {
            // Lines taken here that are not the start-up line are dropped.
            const auto colon = line.rfind(':');
            if (line.starts_with(startup_prefix))
                std::from_chars(line.data() + colon + 1, line.data() + line.size(), port_);
        }
    }
    if (port_ == 0) {
        // The destructor does not run for a constructor that throws.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(output_);
        throw std::runtime_error(program.string() + " did not start listening");
    }
    // Non-blocking from here on, so new_lines stops reading when nothing is waiting instead of
    // blocking.
    fcntl(output_, F_SETFL, fcntl(output_, F_GETFL) | O_NONBLOCK);
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Polls for the exit every 100 ms; after 50 polls, about five seconds, it sends SIGKILL
        // and goes on waiting until the child is reaped.
        for (int waited = 0; waitpid(pid_, nullptr, WNOHANG) == 0; ++waited) {
            if (waited == 50)
                kill(pid_, SIGKILL);
            std::this_thread::sleep_for(100ms);
        }
    }
    close(output_);
}

std::vector<std::string> ServerProcess::new_lines() {
    char chunk[4096];
    // Reads until read returns 0 or fails, as it does with nothing waiting; only complete lines
    // are returned.
    for (ssize_t got; (got = read(output_, chunk, sizeof chunk)) > 0;)
        pending_.append(chunk, static_cast<std::size_t>(got));
    return take_lines(pending_);
}

// The stream, and where the reading coroutine puts the frames of the recording under way.
struct Recorder::Connection {
    // Run only inside record, so the reading coroutine stays suspended between recordings.
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws{io};
    std::vector<Frame>* frames = nullptr; // none between recordings: frames are dropped
    Clock::time_point started;
    // The first error of a read or a write; read_frames and send stop on it, and record throws it.
    std::optional<beast::error_code> failure;

    asio::awaitable<void> read_frames() {
        beast::flat_buffer buffer;
        for (;;) {
            const auto [error, size] =
                co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (error) {
                failure = error;
                co_return;
            }
            const std::string text = beast::buffers_to_string(buffer.data());
            // Consumes the message just read, so the buffer holds only the next one.
            buffer.consume(size);
            if (frames != nullptr && text.starts_with(frame_prefix) &&
                text.ends_with(frame_suffix)) {
                const std::vector<std::uint8_t> jpeg =
                    test::base64_decode(std::string_view(text).substr(
                        frame_prefix.size(),
                        text.size() - frame_prefix.size() - frame_suffix.size()));
                // Timed on arrival, in seconds since record set started.
                frames->push_back({std::chrono::duration<double>(Clock::now() - started).count(),
                                   std::string(jpeg.begin(), jpeg.end())});
            }
        }
    }

    asio::awaitable<void> send(std::span<const std::string> messages) {
        asio::steady_timer timer(io);
        for (std::size_t tick = 0; tick < messages.size(); ++tick) {
            // Each tick has an absolute deadline, tick / 30 seconds after started (tick 3 at 0.1
            // s), so a late wake-up does not push the later messages back.
            timer.expires_at(started + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(tick / 30.0)));
            co_await timer.async_wait(asio::use_awaitable);
            if (messages[tick].empty())
                continue;
            // Messages go out as text frames.
            ws.text(true);
            const auto [error, sent] = co_await ws.async_write(asio::buffer(messages[tick]),
                                                               asio::as_tuple(asio::use_awaitable));
            if (error) {
                failure = error;
                co_return;
            }
        }
    }
};

Recorder::Recorder(unsigned short port) : connection_(std::make_unique<Connection>()) {
    Connection& c = *connection_;
    beast::get_lowest_layer(c.ws).socket().connect({asio::ip::make_address("127.0.0.1"), port});
    // Raises the largest message accepted to 64 << 20 bytes, room for a base64 JPEG frame.
    c.ws.read_message_max(64 << 20);
    c.ws.handshake("localhost:" + std::to_string(port), "/");
    // Spawned here, but it only runs once record runs the io_context.
    asio::co_spawn(c.io, c.read_frames(), asio::detached);
}

Recorder::~Recorder() = default;

std::vector<Frame> Recorder::record(double seconds, std::span<const std::string> messages) {
    Connection& c = *connection_;
    std::vector<Frame> frames;
    // Frames go into this local vector; the pointer is cleared again before the function returns
    // or throws, so the reader never writes into it afterwards.
    c.frames = &frames;
    c.started = Clock::now();
    asio::co_spawn(c.io, c.send(messages), asio::detached);
    // Runs reading and sending until the deadline; a message whose tick falls after it is not sent
    // during this call.
    c.io.run_until(c.started + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds)));
    c.frames = nullptr;
    // A read or write failure during the run is raised here, after the frames pointer has been
    // reset.
    if (c.failure)
        throw std::runtime_error("the WebSocket connection failed: " + c.failure->message());
    return frames;
}

} // namespace report

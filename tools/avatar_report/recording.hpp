#pragma once
// The real program, started on a port the system picks, and a WebSocket client that records the
// frames it streams while sending it messages on a schedule of its own, as a viewer does.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace report {

// The program as a child process, its standard output piped back; ended (SIGTERM, then SIGKILL)
// when this goes.
class ServerProcess {
  public:
    // Starts the program with --port 0 and these arguments, and waits for its start-up line.
    // Throws std::runtime_error when it does not start.
    ServerProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] unsigned short port() const { return port_; }
    // The lines the program has written since the last call (or the start-up line).
    [[nodiscard]] std::vector<std::string> new_lines();

  private:
    pid_t pid_ = -1;
    int output_ = -1; // the read end of its standard output, non-blocking once it has started
    std::string pending_;
    unsigned short port_ = 0;
};

// One frame as it arrived: seconds since its recording began, and its JPEG bytes.
struct Frame {
    double at;
    std::string jpeg;
};

// One WebSocket connection to 127.0.0.1, reading frames all along.
class Recorder {
  public:
    explicit Recorder(unsigned short port);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The frames that arrive over the next `seconds`, while the messages are sent on time, one
    // every 1/30 s from the start (an empty one sends nothing at its tick). Throws
    // std::runtime_error when the connection fails.
    std::vector<Frame> record(double seconds, std::span<const std::string> messages = {});

  private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

} // namespace report

#pragma once
// The built program, started as a child process with its standard output and error piped back,
// on a port of its own: the system picks a free one unless the test names one.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" char** environ;

namespace test {

inline constexpr std::string_view startup_prefix = "Starting WebSocket server on ws://";

// How the program is started, beyond the defaults.
struct Launch {
    std::optional<rlim_t> open_file_limit{}; // the soft and hard limit on its descriptors
    std::optional<int> stdout_capacity{};    // of the standard output's pipe, to fill it quickly
    bool hangup_ignored = false;             // SIGHUP ignored from the start, as nohup does
    std::vector<std::string> arguments{};    // after --port
    // Set for the program. The KELVARO_* variables of the test's own environment are not passed
    // on, so that a developer's settings do not leak into the tests.
    std::vector<std::pair<std::string, std::string>> environment{};
    // Given as --port before the arguments, which may still name another (the last one counts).
    // 0 lets the system pick a free port, so tests can run side by side; none leaves the port to
    // the environment, the settings file or the default.
    std::optional<unsigned short> port = 0;
};

// The port a start-up line names; 0 when the line is not one.
inline unsigned short port_of_startup_line(std::string_view line) {
    const auto colon = line.rfind(':');
    if (!line.starts_with(startup_prefix) || colon == std::string_view::npos)
        return 0;
    const std::string_view digits = line.substr(colon + 1);
    unsigned short port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return error == std::errc{} && end == digits.data() + digits.size() ? port : 0;
}

class ServerProcess {
  public:
    // Starts the program and waits for its first line on standard output, normally the start-up
    // line. With port 0 the program prints it once it listens; with a port named, just before.
    explicit ServerProcess(const char* binary, const Launch& launch = {}) {
        // Everything the child needs is made here: between fork and exec in a process with other
        // threads, only async-signal-safe calls are allowed.
        std::vector<std::string> arguments{binary};
        if (launch.port)
            arguments.insert(arguments.end(), {"--port", std::to_string(*launch.port)});
        arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
        std::vector<std::string> variables;
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (!std::string_view(*variable).starts_with("KELVARO_"))
                variables.emplace_back(*variable);
        for (const auto& [name, value] : launch.environment)
            variables.push_back(name + '=' + value);
        const std::vector<char*> argv = pointers(arguments);
        const std::vector<char*> envp = pointers(variables);

        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        if (launch.stdout_capacity)
            fcntl(out[0], F_SETPIPE_SZ, *launch.stdout_capacity);
        pid_ = fork();
        if (pid_ == 0) {
            // A test process that dies without its destructors, as a sanitizer halting it does,
            // must not leave the program holding the port for the tests after it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            if (launch.open_file_limit) {
                const rlimit limit{*launch.open_file_limit, *launch.open_file_limit};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            if (launch.hangup_ignored)
                signal(SIGHUP, SIG_IGN);
            execve(binary, argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = {out[0], {}, {}};
        err_ = {err[0], {}, {}};
        startup_line_ = stdout_line(std::chrono::seconds(20));
        if (startup_line_)
            port_ = port_of_startup_line(*startup_line_);
    }
    ~ServerProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        fail_on_sanitizer_report();
        close(out_.fd);
        close(err_.fd);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The first line on standard output, without its newline: the start-up line, or --help's or
    // --version's first. Nothing when the program closed its output or took too long.
    [[nodiscard]] const std::optional<std::string>& startup_line() const { return startup_line_; }
    // The port the start-up line names, which the program listens on; 0 without the line.
    [[nodiscard]] unsigned short port() const { return port_; }
    void send_signal(int signal_number) const { kill(pid_, signal_number); }

    // The next line on standard output (after the first) or error, without its newline; nothing
    // after the timeout.
    std::optional<std::string> stdout_line(std::chrono::milliseconds timeout) {
        return read_line(out_, timeout);
    }
    std::optional<std::string> stderr_line(std::chrono::milliseconds timeout) {
        return read_line(err_, timeout);
    }

    // The exit status, once the process has ended within the timeout.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!status_ && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
            else
                usleep(10'000);
        }
        return status_;
    }

  private:
    // What execve takes: the strings' own characters, then a null.
    static std::vector<char*> pointers(std::vector<std::string>& strings) {
        std::vector<char*> result;
        for (std::string& string : strings)
            result.push_back(string.data());
        result.push_back(nullptr);
        return result;
    }

    struct Pipe {
        int fd;
        std::string pending;
        std::string received; // everything read so far, lines taken by the test included
    };

    // A sanitized build (make test-asan, make test-tsan) reports on standard error: such a report
    // fails the test that ran the program, even when every check the test made passed.
    void fail_on_sanitizer_report() {
        while (read_line(err_, std::chrono::seconds(1)).has_value())
            continue; // the process has ended, so this reads to the end of what it wrote
        if (err_.received.find("Sanitizer:") != std::string::npos)
            ADD_FAILURE() << "The program's standard error holds a sanitizer report:\n"
                          << err_.received;
    }

    static std::optional<std::string> read_line(Pipe& pipe, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto newline = pipe.pending.find('\n'); newline != std::string::npos) {
                std::string line = pipe.pending.substr(0, newline);
                pipe.pending.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd poll_fd{pipe.fd, POLLIN, 0};
            if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t got = read(pipe.fd, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt; // the process closed it
            pipe.pending.append(chunk, static_cast<std::size_t>(got));
            pipe.received.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = -1;
    Pipe out_{-1, {}, {}};
    Pipe err_{-1, {}, {}};
    std::optional<int> status_;
    std::optional<std::string> startup_line_;
    unsigned short port_ = 0;
};

// A copy of the program beside a resources folder whose model is broken, so that its render
// thread stops at once and no frame ever exists. Removed again at the end. The folder's name ends
// in the test process's id, so that tests running side by side, from one checkout or two, each
// have their own.
class ProgramWithBrokenModel {
  public:
    explicit ProgramWithBrokenModel(const char* binary, const std::string& folder_name)
        : folder_(std::filesystem::temp_directory_path() /
                  (folder_name + '-' + std::to_string(getpid()))) {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_ / "resources/Resources/v3/Haru");
        std::filesystem::copy_file(binary, folder_ / "kelvaro");
        std::ofstream(folder_ / "resources/Resources/v3/Haru/Haru.model3.json")
            << "{\"Version\": 3}";
    }
    ~ProgramWithBrokenModel() { std::filesystem::remove_all(folder_); }
    ProgramWithBrokenModel(const ProgramWithBrokenModel&) = delete;
    ProgramWithBrokenModel& operator=(const ProgramWithBrokenModel&) = delete;

    [[nodiscard]] std::string binary() const { return (folder_ / "kelvaro").string(); }

  private:
    std::filesystem::path folder_;
};

} // namespace test

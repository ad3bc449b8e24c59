// The console log against a pipe that nobody reads: writing never waits, the lines that fit come
// out whole and in order, and the ones that did not are counted in one line.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/console_log.hpp"

namespace {

using namespace std::chrono_literals;

// A pipe of one page for standard output, and one for standard error.
class Pipes {
  public:
    Pipes() {
        for (int* ends : {output_, error_}) {
            EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
            fcntl(ends[1], F_SETPIPE_SZ, 4096);
        }
    }
    ~Pipes() {
        for (const int fd : {output_[0], output_[1], error_[0], error_[1]})
            close(fd);
    }
    [[nodiscard]] int output() const { return output_[1]; }
    [[nodiscard]] int error() const { return error_[1]; }

    // The lines that arrive on an output until it stays quiet for a while.
    static std::vector<std::string> read_lines(int fd) {
        std::string text;
        pollfd ready{fd, POLLIN, 0};
        while (poll(&ready, 1, 300) > 0) {
            char chunk[4096];
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got <= 0)
                break;
            text.append(chunk, static_cast<std::size_t>(got));
        }
        std::vector<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        return lines;
    }
    [[nodiscard]] std::vector<std::string> output_lines() const { return read_lines(output_[0]); }
    [[nodiscard]] std::vector<std::string> error_lines() const { return read_lines(error_[0]); }

  private:
    int output_[2]{-1, -1};
    int error_[2]{-1, -1};
};

std::string numbered(int i) {
    return "line " + std::to_string(i) + std::string(40, '.');
}

TEST(ConsoleLog, AFullOutputDropsAndCountsLinesInsteadOfWaiting) {
    Pipes pipes;
    kelvaro::ConsoleLog log(pipes.output(), pipes.error(), 8 * 1024);
    constexpr int written = 2000; // about 100 KB: far more than the pipe and the queue hold
    auto writing = std::async(std::launch::async, [&] {
        for (int i = 0; i < written; ++i)
            log.write(kelvaro::Output::standard_output, numbered(i));
    });
    ASSERT_EQ(writing.wait_for(10s), std::future_status::ready) << "writing waited for a reader";

    const std::vector<std::string> lines = pipes.output_lines();
    ASSERT_GE(lines.size(), 2u);
    const std::size_t kept = lines.size() - 1;
    for (std::size_t i = 0; i < kept; ++i)
        ASSERT_EQ(lines[i], numbered(static_cast<int>(i)));
    EXPECT_EQ(lines.back(), "... " + std::to_string(written - kept) +
                                " lines dropped: the output was not being read");

    // Once the output keeps up again, lines come through as before.
    log.write(kelvaro::Output::standard_output, "after");
    EXPECT_TRUE(log.flush(5s));
    EXPECT_EQ(pipes.output_lines(), std::vector<std::string>{"after"});
}

TEST(ConsoleLog, EachLineGoesToItsOutputInOrder) {
    Pipes pipes;
    kelvaro::ConsoleLog log(pipes.output(), pipes.error());
    log.write(kelvaro::Output::standard_output, "one");
    log.write(kelvaro::Output::standard_error, "two");
    log.write(kelvaro::Output::standard_output, "three");
    EXPECT_TRUE(log.flush(5s));
    EXPECT_EQ(pipes.output_lines(), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(pipes.error_lines(), std::vector<std::string>{"two"});
}

} // namespace

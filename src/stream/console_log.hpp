#pragma once
// The server's lines on standard output and standard error, after the start-up line: rejected
// messages, failed connections, accept trouble. A thread of its own writes them, so that an output
// nobody reads (a full pipe, a paused terminal) never stops the network thread. Lines wait in a
// bounded queue; when the output falls that far behind, further lines are dropped and counted, and
// one line says how many once the output has taken the rest.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kelvaro {

enum class Output { standard_output, standard_error };

class ConsoleLog {
  public:
    // `queue_limit`: the bytes of lines that may wait for the output.
    explicit ConsoleLog(int output_fd, int error_fd, std::size_t queue_limit = 64 * 1024);
    ~ConsoleLog(); // writes what is queued, unless the output is stuck
    ConsoleLog(const ConsoleLog&) = delete;
    ConsoleLog& operator=(const ConsoleLog&) = delete;

    // Any thread; never waits for the output. `line` is without its newline.
    void write(Output output, std::string line);

    // Waits until everything queued so far is written, or the timeout has passed; true when
    // written. For an orderly end of the process.
    bool flush(std::chrono::milliseconds timeout);

  private:
    struct Line {
        Output output;
        std::string text; // with its newline
    };

    void write_lines(); // the writer thread's body
    void write_out(Output output, std::string_view text) const;

    const int output_fd_;
    const int error_fd_;
    const std::size_t queue_limit_;

    std::mutex mutex_; // guards what follows, up to the thread
    std::condition_variable changed_;
    std::deque<Line> queue_;
    std::size_t queued_bytes_ = 0;  // queued and being written
    std::size_t dropped_ = 0;       // lines that found the queue full, not yet reported
    std::size_t being_written_ = 0; // lines taken by the writer and not yet written
    bool stopping_ = false;

    std::thread writer_; // last: it starts once everything above exists
};

// The process's log of standard output and standard error, made on first use and never destroyed:
// the process ends with _Exit while other threads may still be writing.
[[nodiscard]] ConsoleLog& console();

// The line for a rejected message, as clients and their operators know it.
inline constexpr std::string_view rejected_message_prefix = "Error processing message: ";

} // namespace kelvaro

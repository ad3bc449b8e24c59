#include "stream/console_log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelvaro {

ConsoleLog::ConsoleLog(int output_fd, int error_fd, std::size_t queue_limit)
    : output_fd_(output_fd), error_fd_(error_fd), queue_limit_(queue_limit),
      writer_([this] { write_lines(); }) {}

ConsoleLog::~ConsoleLog() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void ConsoleLog::write(Output output, std::string line) {
    line += '\n';
    {
        const std::lock_guard lock(mutex_);
        // Once a line is dropped, the rest are too until the report is out: lines that found room
        // later would otherwise land before the report, far from the gap it stands for.
        if (dropped_ > 0 || queued_bytes_ + line.size() > queue_limit_) {
            ++dropped_;
            return;
        }
        queued_bytes_ += line.size();
        queue_.push_back({output, std::move(line)});
    }
    changed_.notify_all();
}

bool ConsoleLog::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [this] { return queue_.empty() && being_written_ == 0; });
}

void ConsoleLog::write_lines() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return; // stopping, with everything written
        std::deque<Line> lines;
        lines.swap(queue_);
        being_written_ = lines.size();
        lock.unlock();
        std::size_t written_bytes = 0;
        for (const Line& line : lines) {
            write_out(line.output, line.text);
            written_bytes += line.text.size();
        }
        lock.lock();
        queued_bytes_ -= written_bytes; // the batch counted against the limit until it was out
        being_written_ = 0;
        // Reported once the output has taken everything queued before it, so the count sits where
        // the gap in the lines is.
        if (dropped_ > 0 && queue_.empty()) {
            const std::string report = "... " + std::to_string(std::exchange(dropped_, 0)) +
                                       " lines dropped: the output was not being read\n";
            lock.unlock();
            write_out(Output::standard_output, report);
            lock.lock();
        }
        changed_.notify_all(); // for flush
    }
}

// Blocks for as long as the reader of the output lets it: this is the only thread that may.
void ConsoleLog::write_out(Output output, std::string_view text) const {
    const int fd = output == Output::standard_output ? output_fd_ : error_fd_;
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written >= 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0}; // an output left non-blocking by whoever shares it
            ::poll(&ready, 1, -1);
        } else if (errno != EINTR) {
            return; // closed or broken: nobody will see the line
        }
    }
}

ConsoleLog& console() {
    static ConsoleLog& log = *new ConsoleLog(STDOUT_FILENO, STDERR_FILENO);
    return log;
}

} // namespace kelvaro

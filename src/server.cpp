// Kelvaro's entry point. The settings are read once, here, and handed to both activities as one
// read-only value. The two share the avatar state (avatar_state.hpp) and nothing else: the render
// thread draws and publishes frames, and the main thread runs the streaming server.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <thread>

// GCC 12 takes Asio's recycled coroutine frames, allocated with operator new and released to
// its cache, for a mismatched free once main_server takes an argument: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/co_spawn.hpp>
#pragma GCC diagnostic pop
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "avatar_state.hpp"
#include "publish/publishers.hpp"
#include "render/gl_surface.hpp"
#include "render/render_loop.hpp"
#include "settings.hpp"
#include "stream/console_log.hpp"
#include "stream/websocket_server.hpp"

namespace {

[[noreturn]] void end_process(int status);

// The videos being published, made once the settings are read; stopped (files closed with their
// index) by end_process, and otherwise never destroyed, as the render thread may still offer
// frames.
kelvaro::Publishers* publishers = nullptr;

void run_render_thread(const kelvaro::Settings& settings) {
    try {
        kelvaro::live2d_render_loop(
            settings, [](const cv::Mat& bgr, auto drawn_at) { publishers->offer(bgr, drawn_at); });
        kelvaro::render_status.stop();
    } catch (const std::exception& e) {
        // The server goes on: clients keep the last frame, or get none, and /health says why;
        // unless a supervisor is to restart the whole process.
        kelvaro::render_status.fail(e.what());
        std::cerr << "Render thread stopped: " << e.what() << std::endl;
        if (settings.exit_on_render_failure)
            end_process(EXIT_FAILURE);
    }
}

// Every client holds a descriptor, and the default soft limit (1024) would cap the clients at about
// a thousand although the hard limit allows far more.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Whether a signal is ignored since the program started: `nohup` ignores SIGHUP, and then the
// program must not die of a hang-up either.
bool ignored_from_start(int signal_number) {
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

const char* signal_name(int signal_number) {
    switch (signal_number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "SIGHUP";
    }
}

// Ends the process without running static destructors or atexit handlers: the render thread may
// still be inside SDL or the GL driver, and must not have them torn down under it. The published
// videos end properly, and lines still queued for an output that keeps up are written first.
[[noreturn]] void end_process(int status) {
    if (publishers != nullptr)
        publishers->stop();
    (void)kelvaro::console().flush(std::chrono::milliseconds(200));
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

} // namespace

int main(int argc, char** argv) {
    const auto parsed =
        kelvaro::parse_settings({argv, static_cast<std::size_t>(argc)}, std::getenv);
    if (const auto* exit = std::get_if<kelvaro::Exit>(&parsed)) {
        (exit->status == 0 ? std::cout : std::cerr) << exit->text << std::flush;
        return exit->status;
    }
    // Lives as long as the process: the render thread is never joined.
    static const kelvaro::Settings settings = std::get<kelvaro::Settings>(parsed);

    std::signal(SIGPIPE, SIG_IGN); // a peer or a log reader that went away is not fatal
    raise_descriptor_limit();
    kelvaro::prefer_one_rasteriser_thread(); // before any other thread exists
    kelvaro::set_mouth_open(0.0);
    try {
        publishers = new kelvaro::Publishers(settings);
    } catch (const kelvaro::PublishError& e) {
        std::cerr << "kelvaro: " << e.what() << std::endl;
        return 2;
    }

    std::thread render_thread(run_render_thread, std::cref(settings));
    render_thread.detach(); // never waited for, never asked to stop

    std::exception_ptr failure;
    {
        boost::asio::io_context io(1);
        // Ctrl+C, SIGTERM and a hang-up of the terminal end the process at once, saying so;
        // nothing needs tidying first.
        boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);
        if (!ignored_from_start(SIGHUP))
            stop_signals.add(SIGHUP);
        stop_signals.async_wait([](boost::system::error_code error, int signal_number) {
            if (error)
                return;
            std::cerr << "Stopping on " << signal_name(signal_number) << std::endl;
            end_process(128 + signal_number);
        });
        boost::asio::co_spawn(io, kelvaro::main_server(settings),
                              [&failure, &io](std::exception_ptr e) {
                                  failure = e;
                                  io.stop(); // the signal wait must not keep the process alive
                              });
        io.run();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            std::cerr << "Server failed: " << e.what() << std::endl;
        }
        end_process(EXIT_FAILURE);
    }
    end_process(EXIT_SUCCESS);
}

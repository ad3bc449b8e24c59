// Kelvaro's entry point. Two activities share the avatar state (avatar_state.hpp): the render
// thread draws and publishes frames, and the main thread runs the streaming server.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "avatar_state.hpp"
#include "render/render_loop.hpp"
#include "stream/console_log.hpp"
#include "stream/websocket_server.hpp"

namespace {

void run_render_thread() {
    try {
        kelvaro::live2d_render_loop();
    } catch (const std::exception& e) {
        // The server goes on: clients keep the last frame, or get none.
        std::cerr << "Render thread stopped: " << e.what() << std::endl;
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
// still be inside SDL or the GL driver, and must not have them torn down under it. Lines still
// queued for an output that keeps up are written first.
[[noreturn]] void end_process(int status) {
    (void)kelvaro::console().flush(std::chrono::milliseconds(200));
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN); // a peer or a log reader that went away is not fatal
    raise_descriptor_limit();
    kelvaro::set_mouth_open(0.0);

    std::thread render_thread(run_render_thread);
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
        boost::asio::co_spawn(io, kelvaro::main_server(), [&failure, &io](std::exception_ptr e) {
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

// A WebSocket load client: holds N clients on 127.0.0.1:8765 for a set time on one thread and
// reports what they received and what the server spent on them.
//
//   kelvaro_load --clients N [--seconds S] [--warmup S] [--pid SERVER_PID] [--label NAME]
//                [--json FILE] [--save-frame FILE]
//
// Timeline: connect every client (at most `connect_workers` handshakes in flight, retrying while
// the server starts; a client not connected within `connect_patience` counts as failed), warm up,
// then measure for --seconds, then keep reading a little longer so that the frames of the window's
// last moments reach every client, then close everything. The run ends by itself: a hard stop
// closes whatever is still open after the longest the timeline allows.
//
// Per run it reports delivered frames per second per client, distinct frames per second, the
// intervals between arrivals, the fan-out skew (from the first to the last client receiving the
// same new frame; frames are told apart by a hash of their data), and the server's CPU time and
// peak RSS over the window from /proc/<pid>.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "load_figures.hpp"
#include "support/proc_stats.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr int connect_workers = 32;     // handshakes in flight at once
constexpr Seconds connect_patience{30}; // for all clients together, server start included
constexpr Seconds retry_pause{0.1};     // between connection attempts while it starts
constexpr Seconds tail{1.0};            // reading on after the window, for the fan-out skew
constexpr std::string_view frame_prefix = R"({"type": "frame", "data": ")";
constexpr std::string_view frame_suffix = R"("})";

struct Options {
    int clients = 1;
    double seconds = 10;
    double warmup = 2;
    int pid = 0; // the server's, for its CPU time and memory; 0 for none
    std::string label = "run";
    std::string json_file;
    std::string save_frame_file; // the frame text of one message, for the peer to serve
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "kelvaro_load: " << problem
              << "\nusage: kelvaro_load --clients N [--seconds S] [--warmup S] [--pid PID]"
                 " [--label NAME] [--json FILE] [--save-frame FILE]\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            usage(name + " needs a value");
        const std::string value = argv[i + 1];
        try {
            if (name == "--clients")
                options.clients = std::stoi(value);
            else if (name == "--seconds")
                options.seconds = std::stod(value);
            else if (name == "--warmup")
                options.warmup = std::stod(value);
            else if (name == "--pid")
                options.pid = std::stoi(value);
            else if (name == "--label")
                options.label = value;
            else if (name == "--json")
                options.json_file = value;
            else if (name == "--save-frame")
                options.save_frame_file = value;
            else
                usage("unknown option " + name);
        } catch (const std::logic_error&) {
            usage("bad value for " + name + ": " + value);
        }
    }
    if (options.clients < 1 || options.seconds <= 0 || options.warmup < 0)
        usage("--clients must be at least 1 and --seconds above 0");
    return options;
}

// Enough descriptors for every client and a few more: the soft limit goes up to the hard one.
void raise_descriptor_limit(int clients) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(clients) + 64;
    if (limit.rlim_cur >= wanted)
        return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
        std::cerr << "kelvaro_load: the hard descriptor limit " << limit.rlim_max << " is below "
                  << wanted << "; some clients will fail to connect\n";
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

using Ws = websocket::stream<tcp::socket>;

struct Client {
    std::unique_ptr<Ws> ws;
    load::ClientRecord record;
};

struct Run {
    explicit Run(const Options& options_) : options(options_), clients(options_.clients) {}

    double now() const { return Seconds(Clock::now() - start).count(); }

    const Options& options;
    Clock::time_point start = Clock::now();
    std::vector<Client> clients;
    int next_client = 0;
    int settled = 0; // connected or given up
    bool stopping = false;
    std::string saved_frame;
};

asio::awaitable<void> read_frames(Run& run, Client& client) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, size] = co_await client.ws->async_read(buffer, as_result);
        if (error) {
            if (!run.stopping) {
                client.record.ended = run.now();
                client.record.failure = error.message();
            }
            co_return;
        }
        const double at = run.now();
        const auto data = buffer.cdata();
        std::string_view message(static_cast<const char*>(data.data()), data.size());
        client.record.arrivals.push_back(at);
        client.record.hashes.push_back(load::frame_hash(message));
        client.record.bytes += message.size();
        if (!run.options.save_frame_file.empty() && run.saved_frame.empty() &&
            message.starts_with(frame_prefix) && message.ends_with(frame_suffix)) {
            message.remove_prefix(frame_prefix.size());
            message.remove_suffix(frame_suffix.size());
            run.saved_frame = message;
        }
        buffer.consume(buffer.size());
    }
}

// Connects and handshakes one client after another, retrying while the server is not up yet.
asio::awaitable<void> connect_clients(Run& run) {
    const auto executor = co_await asio::this_coro::executor;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 8765);
    asio::steady_timer retry(executor);
    while (run.next_client < run.options.clients) {
        Client& client = run.clients[run.next_client++];
        for (;;) {
            client.ws = std::make_unique<Ws>(executor);
            auto& socket = client.ws->next_layer();
            auto [error] = co_await socket.async_connect(endpoint, as_result);
            if (!error) {
                socket.set_option(tcp::no_delay(true));
                std::tie(error) =
                    co_await client.ws->async_handshake("localhost:8765", "/", as_result);
            }
            if (!error) {
                client.record.connected = true;
                client.record.connected_at = run.now();
                asio::co_spawn(executor, read_frames(run, client), asio::detached);
                break;
            }
            if (run.stopping || Seconds(Clock::now() - run.start) > connect_patience) {
                client.record.failure = error.message();
                break;
            }
            retry.expires_after(std::chrono::duration_cast<Clock::duration>(retry_pause));
            co_await retry.async_wait(as_result);
        }
        ++run.settled;
    }
}

struct Window {
    double begin = 0;
    double end = 0;
    ProcessSample server_begin, server_end;
    rusage self_begin{}, self_end{};
};

double cpu_seconds(const rusage& usage) {
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

asio::awaitable<void> wait_for(Seconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(span));
    co_await timer.async_wait(as_result);
}

// Waits for every client to connect or give up, warms up, measures, reads on, then closes all.
asio::awaitable<void> conduct(Run& run, Window& window) {
    while (run.settled < run.options.clients &&
           Seconds(Clock::now() - run.start) < connect_patience)
        co_await wait_for(Seconds(0.05));
    co_await wait_for(Seconds(run.options.warmup));
    window.begin = run.now();
    window.server_begin = sample_process(run.options.pid);
    getrusage(RUSAGE_SELF, &window.self_begin);
    co_await wait_for(Seconds(run.options.seconds));
    window.end = run.now();
    window.server_end = sample_process(run.options.pid);
    getrusage(RUSAGE_SELF, &window.self_end);
    co_await wait_for(tail);
    run.stopping = true;
    for (Client& client : run.clients) {
        if (client.ws) {
            boost::system::error_code ignored;
            client.ws->next_layer().close(ignored);
        }
    }
}

// ---- Figures -----------------------------------------------------------------------------------

// The clients' figures and what the server and this client spent in the window.
struct Figures : load::Figures {
    double server_cpu_percent = -1;      // of one core, whole process
    double server_main_cpu_percent = -1; // its main thread, where Kelvaro serves the network
    double server_rss_peak_mb = -1;
    double server_rss_end_mb = -1;
    double server_rss_anon_end_mb = -1;
    long server_fd_limit = -1;
    double client_cpu_percent = 0;
};

Figures compute(const Run& run, const Window& window) {
    std::vector<load::ClientRecord> records;
    records.reserve(run.clients.size());
    for (const Client& client : run.clients)
        records.push_back(client.record);
    Figures figures;
    static_cast<load::Figures&>(figures) = load::compute_figures(records, window.begin, window.end);

    const double span = window.end - window.begin;
    const ProcessSample &begin = window.server_begin, &end = window.server_end;
    if (begin.valid && end.valid) {
        figures.server_cpu_percent = 100 * (end.cpu_seconds - begin.cpu_seconds) / span;
        figures.server_main_cpu_percent =
            100 * (end.main_thread_cpu_seconds - begin.main_thread_cpu_seconds) / span;
        figures.server_rss_peak_mb = end.rss_peak_kb / 1024.0;
        figures.server_rss_end_mb = end.rss_kb / 1024.0;
        figures.server_rss_anon_end_mb = end.rss_anon_kb / 1024.0;
        figures.server_fd_limit = end.fd_soft_limit;
    }
    figures.client_cpu_percent =
        100 * (cpu_seconds(window.self_end) - cpu_seconds(window.self_begin)) / span;
    return figures;
}

void write_summary(std::ostream& out, const char* name, const load::Summary& summary) {
    out << '"' << name << R"(": {"min": )" << summary.min << R"(, "p50": )" << summary.p50
        << R"(, "p99": )" << summary.p99 << R"(, "max": )" << summary.max << R"(, "count": )"
        << summary.count << '}';
}

std::string json_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    return quoted + '"';
}

void write_json(std::ostream& out, const Options& options, const Window& window,
                const Figures& figures) {
    out << "{\"label\": " << json_string(options.label) << ", \"clients\": " << options.clients
        << ", \"connected\": " << figures.connected << ", \"dropped\": " << figures.dropped
        << ", \"first_failure\": " << json_string(figures.first_failure)
        << ", \"seconds\": " << window.end - window.begin << ", \"warmup\": " << options.warmup
        << ",\n ";
    write_summary(out, "fps", figures.fps);
    out << ",\n ";
    write_summary(out, "new_fps", figures.new_fps);
    out << ",\n \"below_29\": " << figures.below_29
        << ", \"distinct_fps\": " << figures.distinct_fps << ",\n ";
    write_summary(out, "interarrival_ms", figures.interarrival_ms);
    out << ",\n ";
    write_summary(out, "skew_ms", figures.skew_ms);
    out << ", \"skew_coverage\": " << figures.skew_coverage
        << ",\n \"message_bytes\": " << figures.message_bytes
        << ", \"server_cpu_percent\": " << figures.server_cpu_percent
        << ", \"server_main_cpu_percent\": " << figures.server_main_cpu_percent
        << ", \"server_rss_peak_mb\": " << figures.server_rss_peak_mb
        << ", \"server_rss_end_mb\": " << figures.server_rss_end_mb
        << ", \"server_rss_anon_end_mb\": " << figures.server_rss_anon_end_mb
        << ", \"server_fd_limit\": " << figures.server_fd_limit
        << ", \"client_cpu_percent\": " << figures.client_cpu_percent << "}\n";
}

void print(std::ostream& out, const Options& options, const Figures& figures) {
    out.setf(std::ios::fixed);
    out.precision(1);
    out << options.label << ": " << figures.connected << '/' << options.clients << " connected, "
        << figures.dropped << " dropped; fps min " << figures.fps.min << " median "
        << figures.fps.p50 << " (" << figures.below_29 << " under 29); distinct "
        << figures.distinct_fps << "/s; gaps p50 " << figures.interarrival_ms.p50 << " p99 "
        << figures.interarrival_ms.p99 << " max " << figures.interarrival_ms.max << " ms; skew p50 "
        << figures.skew_ms.p50 << " p99 " << figures.skew_ms.p99 << " ms; server CPU "
        << figures.server_cpu_percent << "% (main thread " << figures.server_main_cpu_percent
        << "%), RSS peak " << figures.server_rss_peak_mb << " MB; load client CPU "
        << figures.client_cpu_percent << "%\n";
    if (!figures.first_failure.empty())
        out << "  first failure: " << figures.first_failure << '\n';
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const Options options = parse_options(argc, argv);
    raise_descriptor_limit(options.clients);

    asio::io_context io(1);
    Run run(options);
    Window window;
    for (int i = 0; i < std::min(connect_workers, options.clients); ++i)
        asio::co_spawn(io, connect_clients(run), asio::detached);
    asio::co_spawn(io, conduct(run, window), asio::detached);
    // The timeline ends by itself; this bounds it should anything hang.
    const auto longest =
        connect_patience + Seconds(options.warmup + options.seconds) + tail + Seconds(10);
    io.run_for(std::chrono::duration_cast<Clock::duration>(longest));
    if (window.end == 0) {
        std::cerr << "kelvaro_load: the run did not finish in time\n";
        return 1;
    }

    const Figures figures = compute(run, window);
    print(std::cout, options, figures);
    if (!options.json_file.empty()) {
        std::ofstream out(options.json_file);
        write_json(out, options, window, figures);
    }
    if (!options.save_frame_file.empty()) {
        if (run.saved_frame.empty()) {
            std::cerr << "kelvaro_load: no frame message to save\n";
            return 1;
        }
        std::ofstream(options.save_frame_file, std::ios::binary) << run.saved_frame;
    }
    return figures.connected == 0 ? 1 : 0;
}

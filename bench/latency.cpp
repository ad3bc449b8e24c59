// Latency: the time from sending a message to receiving the first frame that shows it, over
// repeated trials that alternate between two messages of one kind:
//
//   kelvaro_latency [--message audio_level|parameter] [--trials N] [--label NAME] [--json FILE]
//
//   audio_level  the audio level 0 and 1, seen in the mouth region (the default); only openings
//                are timed, as the mouth closes over a tenth of a second by design
//   parameter    ParamAngleX at -30 and 30, the head turned to either side, seen in the face
//
// The avatar blinks, breathes, sways and turns its head on its own, so the region watched changes
// even while a message's effect holds: references taken once go stale when the head turns. Each
// trial therefore compares with the frame received just before its send, the reference of the
// state it leaves; a frame shows the new state when its region differs from that reference by more
// than a threshold. The threshold is calibrated first: the avatar is switched between the two
// states a few times, measuring how far the region of one state lies from the other's (frames held
// a moment apart) and how far it drifts on its own within a state over a few frames; the threshold
// lies halfway between the two, and calibration fails when they are not well apart. Before each
// trial the frames settle in the current state, and a random pause puts the send at a random point
// of the render and send cycles.
//
// A parameter value stands for a second after it was sent and then eases back into the model's own
// animation, so while frames settle the current message is sent again every 300 ms; the audio
// level would hold without that, and the same re-sending does it no harm. For the mouth, the head
// is held still the same way: it turns, tilts and nods on its own and on emphasis, carrying the
// mouth through the region by more than the mouth's own change.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/frame_decoding.hpp"
#include "support/ws_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A kind of trial: the two messages it alternates and the region of a 512 x 512 frame that shows
// which one was sent last.
struct Kind {
    std::string_view name; // as --message names it
    cv::Rect region;
    std::array<std::string_view, 2> messages;
    std::array<bool, 2> timed; // whether a switch to each message is timed
    std::string_view still;    // sent with each message, to hold still what would blur the region
};

const Kind kinds[] = {
    {"audio_level",
     test::mouth_region,
     {R"({"type": "audio_level", "value": 0})", R"({"type": "audio_level", "value": 1})"},
     {false, true},
     // The head, which turns, tilts and nods on its own and with speech, carrying the mouth.
     R"({"type": "parameters", "values": {"ParamAngleX": 0, "ParamAngleY": 0, "ParamAngleZ": 0,
 "ParamBodyAngleX": 0}})"},
    // Eyes, nose, cheeks and mouth, and the edges of the hair beside them: turning the head from
    // one side to the other moves them all by about 20 pixels.
    {"parameter",
     cv::Rect(176, 160, 160, 170),
     {R"({"type": "parameter", "id": "ParamAngleX", "value": -30})",
      R"({"type": "parameter", "id": "ParamAngleX", "value": 30})"},
     {true, true},
     ""},
};

constexpr unsigned short default_port = 8765; // the program's, which run.sh leaves it on
constexpr std::string_view frame_prefix = R"({"type": "frame", "data": ")";
constexpr std::string_view frame_suffix = R"("})";

constexpr int calibration_switches = 6; // state changes measured before the trials
constexpr auto hold_time = 400ms;       // in each state while calibrating
constexpr std::size_t drift_span = 6;   // frames (200 ms) over which the avatar's own drift counts
constexpr auto settle_time = 250ms;     // in the current state before a trial's send
constexpr auto resend_every = 300ms;    // well within the second a parameter value stands
constexpr auto trial_timeout = 2s;

struct Options {
    const Kind* kind = &kinds[0];
    int trials = 30;
    std::string label = "latency";
    std::string json_file;
};

[[noreturn]] void usage() {
    std::cerr << "usage: kelvaro_latency [--message audio_level|parameter] [--trials N] "
                 "[--label NAME] [--json FILE]\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    if (argc % 2 == 0)
        usage();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string_view value = argv[i + 1];
        if (name == "--message") {
            const auto kind = std::ranges::find(kinds, value, &Kind::name);
            if (kind == std::end(kinds))
                usage();
            options.kind = &*kind;
        } else if (name == "--trials")
            options.trials = std::atoi(argv[i + 1]);
        else if (name == "--label")
            options.label = value;
        else if (name == "--json")
            options.json_file = value;
        else
            usage();
    }
    options.trials = std::max(options.trials, 1);
    return options;
}

struct Frame {
    Clock::time_point arrived;
    cv::Mat region; // the watched region in grey, as floats
};

class Viewer {
  public:
    // Connects and waits for the first frame: until its model is loaded, the server rejects
    // parameters.
    explicit Viewer(const Kind& kind) : kind_(kind), client_(default_port, "/", 30s) {
        (void)next();
    }

    // The next frame message, timed when it has been read, before it is decoded.
    Frame next() {
        std::string message = client_.read();
        const auto arrived = Clock::now();
        std::string_view text = message;
        if (!text.starts_with(frame_prefix) || !text.ends_with(frame_suffix))
            throw std::runtime_error("not a frame message: " + message.substr(0, 60));
        text.remove_prefix(frame_prefix.size());
        text.remove_suffix(frame_suffix.size());
        const cv::Mat image = cv::imdecode(test::base64_decode(text), cv::IMREAD_GRAYSCALE);
        if (image.cols != 512 || image.rows != 512)
            throw std::runtime_error("a frame that is not a 512 x 512 JPEG");
        Frame frame{arrived, {}};
        image(kind_.region).convertTo(frame.region, CV_32F);
        return frame;
    }

    // Reads frames for a while, sending the current message again as it goes; the last few frames
    // stay in `recent`.
    void hold(Clock::duration time, std::deque<Frame>& recent) {
        const auto until = Clock::now() + time;
        while (Clock::now() < until || recent.empty()) {
            if (Clock::now() - sent_at_ >= resend_every)
                send(state_);
            recent.push_back(next());
            if (recent.size() > drift_span)
                recent.pop_front();
        }
    }

    // Sends the message of state 0 or 1.
    void send(int state) {
        state_ = state;
        sent_at_ = Clock::now();
        client_.send_text(kind_.messages[static_cast<std::size_t>(state)]);
        // After the timed message: a small write behind another small one waits for its
        // acknowledgement (Nagle), which would add tens of milliseconds to the trial.
        if (!kind_.still.empty())
            client_.send_text(kind_.still);
    }

  private:
    const Kind& kind_;
    test::WsClient client_;
    int state_ = 0;
    Clock::time_point sent_at_;
};

// Mean absolute difference of two regions, in grey levels.
double distance(const cv::Mat& a, const cv::Mat& b) {
    return cv::mean(cv::abs(a - b))[0];
}

struct Calibration {
    double between = 1e9; // the least the region changed from one state to the other
    double drift = 0;     // the most it changed on its own within a state, over drift_span frames
    double threshold = 0;
};

Calibration calibrate(Viewer& viewer) {
    Calibration calibration;
    std::deque<Frame> recent;
    int state = 0;
    viewer.send(state);
    viewer.hold(hold_time, recent);
    for (int i = 0; i < calibration_switches; ++i) {
        const cv::Mat before = recent.back().region;
        state = 1 - state;
        viewer.send(state);
        recent.clear();
        viewer.hold(hold_time, recent);
        calibration.between = std::min(calibration.between, distance(before, recent.back().region));
        for (const Frame& frame : recent)
            calibration.drift =
                std::max(calibration.drift, distance(frame.region, recent[0].region));
    }
    calibration.threshold = (calibration.between + calibration.drift) / 2;
    if (calibration.drift > calibration.between / 2)
        throw std::runtime_error("calibration failed: the region's own drift (" +
                                 std::to_string(calibration.drift) + ") is not well below the " +
                                 "change between states (" + std::to_string(calibration.between) +
                                 ")");
    return calibration;
}

double percentile(std::vector<double> values, double fraction) {
    std::ranges::sort(values);
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
    return values[std::min(rank, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const cv::Rect& region = options.kind->region;
    try {
        Viewer viewer(*options.kind);
        const Calibration calibration = calibrate(viewer);
        std::cout.setf(std::ios::fixed);
        std::cout.precision(1);
        std::cout << options.label << ": calibrated: the region changes by at least "
                  << calibration.between << " grey levels between the states, drifts by at most "
                  << calibration.drift << " on its own; threshold " << calibration.threshold
                  << '\n';

        std::mt19937 random(8765);
        std::uniform_int_distribution<int> phase_ms(0, 34); // one render period
        std::vector<double> latencies;
        int missed = 0;
        int state = calibration_switches % 2; // where calibration left it
        std::deque<Frame> recent;
        while (static_cast<int>(latencies.size()) + missed < options.trials) {
            viewer.hold(settle_time, recent);
            // A frame has just arrived: a random pause puts the send anywhere in the cycle.
            // Frames arriving meanwhile were drawn before the send, and are read after it.
            std::this_thread::sleep_for(1ms * phase_ms(random));
            const cv::Mat reference = recent.back().region;

            state = 1 - state;
            const auto sent = Clock::now();
            viewer.send(state);
            recent.clear();
            if (!options.kind->timed[state])
                continue; // the next trial's settling waits for this change
            for (;;) {
                recent.push_back(viewer.next());
                const Frame& frame = recent.back();
                if (distance(frame.region, reference) > calibration.threshold) {
                    latencies.push_back(
                        std::chrono::duration<double, std::milli>(frame.arrived - sent).count());
                    break;
                }
                if (frame.arrived - sent > trial_timeout) {
                    ++missed;
                    break;
                }
            }
        }
        if (latencies.empty())
            throw std::runtime_error("no trial saw the region change");

        const double p50 = percentile(latencies, 0.5), p95 = percentile(latencies, 0.95);
        const auto [min, max] = std::ranges::minmax(latencies);
        std::cout << options.label << ": " << latencies.size() << " trials, " << missed
                  << " missed; latency p50 " << p50 << " ms, p95 " << p95 << " ms, min " << min
                  << ", max " << max << " ms\n";
        if (!options.json_file.empty()) {
            std::ofstream out(options.json_file);
            out << "{\"label\": \"" << options.label << "\", \"message\": \"" << options.kind->name
                << "\", \"region\": [" << region.x << ", " << region.y << ", " << region.width
                << ", " << region.height << "], \"trials\": " << latencies.size()
                << ", \"missed\": " << missed << ", \"p50_ms\": " << p50 << ", \"p95_ms\": " << p95
                << ", \"min_ms\": " << min << ", \"max_ms\": " << max
                << ", \"between\": " << calibration.between << ", \"drift\": " << calibration.drift
                << ", \"threshold\": " << calibration.threshold << ", \"latencies_ms\": [";
            for (std::size_t i = 0; i < latencies.size(); ++i)
                out << (i ? ", " : "") << latencies[i];
            out << "]}\n";
        }
        return missed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "kelvaro_latency: " << e.what() << '\n';
        return 1;
    }
}

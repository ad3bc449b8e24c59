// Mouth latency: the time from sending an audio level to receiving the first frame whose mouth
// shows it, over repeated trials that alternate the levels 0 and 1.
//
//   kelvaro_mouth [--trials N] [--label NAME] [--json FILE]
//
// The avatar blinks, breathes, sways and turns its head on its own, so the mouth region changes
// even while the level holds: references taken once go stale when the head turns. Each trial
// therefore compares with the frame received just before its send, the reference of the level it
// leaves; a frame shows the new level when its mouth region differs from that reference by more
// than a threshold. The threshold is calibrated first: the avatar is switched between the two
// levels a few times, measuring how far the mouth region of one level lies from the other's
// (frames held a moment apart) and how far it drifts on its own within a level over a few frames;
// the threshold lies halfway between the two, and calibration fails when they are not well apart.
// Before each trial the frames settle at the current level, and a random pause puts the send at a
// random point of the render and send cycles.

#include <algorithm>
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

// Where the sample character's mouth is in a 512 x 512 frame, generously.
const cv::Rect mouth_region(176, 256, 160, 150);
constexpr unsigned short default_port = 8765; // the program's, which run.sh leaves it on
constexpr std::string_view frame_prefix = R"({"type": "frame", "data": ")";
constexpr std::string_view frame_suffix = R"("})";

constexpr int calibration_switches = 6; // level changes measured before the trials
constexpr auto hold_time = 400ms;       // at each level while calibrating
constexpr std::size_t drift_span = 6;   // frames (200 ms) over which the avatar's own drift counts
constexpr auto settle_time = 250ms;     // at the current level before a trial's send
constexpr auto trial_timeout = 2s;

struct Options {
    int trials = 30;
    std::string label = "mouth";
    std::string json_file;
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--trials")
            options.trials = std::atoi(argv[i + 1]);
        else if (name == "--label")
            options.label = argv[i + 1];
        else if (name == "--json")
            options.json_file = argv[i + 1];
        else {
            std::cerr << "usage: kelvaro_mouth [--trials N] [--label NAME] [--json FILE]\n";
            std::exit(2);
        }
    }
    options.trials = std::max(options.trials, 1);
    return options;
}

struct Frame {
    Clock::time_point arrived;
    cv::Mat mouth; // the mouth region in grey, as floats
};

class Viewer {
  public:
    Viewer() : client_(default_port, "/", 30s) {}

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
        image(mouth_region).convertTo(frame.mouth, CV_32F);
        return frame;
    }

    // Reads frames for a while; the last few stay in `recent`.
    void hold(Clock::duration time, std::deque<Frame>& recent) {
        const auto until = Clock::now() + time;
        while (Clock::now() < until || recent.empty()) {
            recent.push_back(next());
            if (recent.size() > drift_span)
                recent.pop_front();
        }
    }

    void send_level(int level) {
        client_.send_text(R"({"type": "audio_level", "value": )" + std::to_string(level) + "}");
    }

  private:
    test::WsClient client_;
};

// Mean absolute difference of two mouth regions, in grey levels.
double distance(const cv::Mat& a, const cv::Mat& b) {
    return cv::mean(cv::abs(a - b))[0];
}

struct Calibration {
    double between = 1e9; // the least the mouth region changed from one level to the other
    double drift = 0;     // the most it changed on its own within a level, over drift_span frames
    double threshold = 0;
};

Calibration calibrate(Viewer& viewer) {
    Calibration calibration;
    std::deque<Frame> recent;
    int level = 0;
    viewer.send_level(level);
    viewer.hold(hold_time, recent);
    for (int i = 0; i < calibration_switches; ++i) {
        const cv::Mat before = recent.back().mouth;
        level = 1 - level;
        viewer.send_level(level);
        recent.clear();
        viewer.hold(hold_time, recent);
        calibration.between = std::min(calibration.between, distance(before, recent.back().mouth));
        for (const Frame& frame : recent)
            calibration.drift = std::max(calibration.drift, distance(frame.mouth, recent[0].mouth));
    }
    calibration.threshold = (calibration.between + calibration.drift) / 2;
    if (calibration.drift > calibration.between / 2)
        throw std::runtime_error("calibration failed: the mouth's own drift (" +
                                 std::to_string(calibration.drift) + ") is not well below the " +
                                 "change between levels (" + std::to_string(calibration.between) +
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
    try {
        Viewer viewer;
        const Calibration calibration = calibrate(viewer);
        std::cout.setf(std::ios::fixed);
        std::cout.precision(1);
        std::cout << options.label << ": calibrated: the mouth region changes by at least "
                  << calibration.between << " grey levels between the levels, drifts by at most "
                  << calibration.drift << " on its own; threshold " << calibration.threshold
                  << '\n';

        std::mt19937 random(8765);
        std::uniform_int_distribution<int> phase_ms(0, 34); // one render period
        std::vector<double> latencies;
        int missed = 0;
        int level = calibration_switches % 2; // where calibration left it
        std::deque<Frame> recent;
        for (int trial = 0; trial < options.trials; ++trial) {
            viewer.hold(settle_time, recent);
            // A frame has just arrived: a random pause puts the send anywhere in the cycle.
            // Frames arriving meanwhile were drawn before the send, and are read after it.
            std::this_thread::sleep_for(1ms * phase_ms(random));
            const cv::Mat reference = recent.back().mouth;

            level = 1 - level;
            const auto sent = Clock::now();
            viewer.send_level(level);
            recent.clear();
            for (;;) {
                recent.push_back(viewer.next());
                const Frame& frame = recent.back();
                if (distance(frame.mouth, reference) > calibration.threshold) {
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
            throw std::runtime_error("no trial saw the mouth change");

        const double p50 = percentile(latencies, 0.5), p95 = percentile(latencies, 0.95);
        const auto [min, max] = std::ranges::minmax(latencies);
        std::cout << options.label << ": " << latencies.size() << " trials, " << missed
                  << " missed; latency p50 " << p50 << " ms, p95 " << p95 << " ms, min " << min
                  << ", max " << max << " ms\n";
        if (!options.json_file.empty()) {
            std::ofstream out(options.json_file);
            out << "{\"label\": \"" << options.label << "\", \"trials\": " << latencies.size()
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
        std::cerr << "kelvaro_mouth: " << e.what() << '\n';
        return 1;
    }
}

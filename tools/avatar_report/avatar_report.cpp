// The avatar report: how alive the avatar looks and moves, in pictures and figures.
//
//   avatar_report --program build/kelvaro --model Haru.model3.json --speech speech.wav
//                 --out docs/avatar-report --preview-frames FOLDER
//
// It starts the program on a port of its own and records, as a WebSocket client, half a minute of
// the avatar left alone, then 20 s of speech: the levels the viewer's microphone lip-sync would
// send for the WAV file, sent 30 times a second in real time; then the mouth held open for each
// vowel (or, when the program does not take vowels, at a few levels). The pictures come from those
// frames; so do the largest frame-to-frame changes. The counts (blinks, saccades, mouth flaps) and
// the hair's travel come from the same model run offline on an exact clock with the same input,
// whose parameters and vertices can be read directly. It writes README.md and the pictures into the
// output folder, the preview's frames into their own folder (run.sh joins them into an animation),
// and the figures to standard output.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "figures.hpp"
#include "model_traces.hpp"
#include "recording.hpp"
#include "support/frame_decoding.hpp"

namespace {

namespace fs = std::filesystem;

struct Options {
    fs::path program, model, speech, out, preview_frames;
    double idle_seconds = 30, speech_seconds = 20;
};

Options parse_options(int argc, char** argv) {
    Options options;
    std::map<std::string, std::string> given;
    for (int i = 1; i + 1 < argc; i += 2)
        given[argv[i]] = argv[i + 1];
    const auto take = [&](const char* name) -> std::string {
        const auto found = given.find(name);
        if (found == given.end())
            throw std::runtime_error(std::string("missing ") + name);
        std::string value = found->second;
        given.erase(found);
        return value;
    };
    options.program = take("--program");
    options.model = take("--model");
    options.speech = take("--speech");
    options.out = take("--out");
    options.preview_frames = take("--preview-frames");
    if (given.contains("--idle-seconds"))
        options.idle_seconds = std::stod(take("--idle-seconds"));
    if (given.contains("--speech-seconds"))
        options.speech_seconds = std::stod(take("--speech-seconds"));
    if (argc % 2 == 0 || !given.empty())
        throw std::runtime_error("usage: avatar_report --program FILE --model FILE --speech WAV "
                                 "--out FOLDER --preview-frames FOLDER [--idle-seconds S] "
                                 "[--speech-seconds S]");
    return options;
}

// Thresholds of the counts, per frame of 1/30 s.
constexpr double blink_below = 0.2; // ParamEyeLOpen: the lids all but shut
constexpr double saccade_per_frame =
    0.05; // ParamEyeBallX/Y: 1.5 ranges a second; drifts are slower

// The parts of a 512 x 512 frame of the sample character the report looks at.
const cv::Rect face_region(146, 100, 220, 250); // the fringe to the chin
const cv::Rect mouth_crop(196, 248, 120, 84);   // the mouth wide open, with room for a sway
const cv::Scalar paper(246, 243, 240), ink(70, 62, 58), accent(60, 110, 220); // BGR

cv::Mat decode(const report::Frame& frame) {
    return cv::imdecode(cv::Mat(1, static_cast<int>(frame.jpeg.size()), CV_8U,
                                const_cast<char*>(frame.jpeg.data())),
                        cv::IMREAD_COLOR);
}

// The frame that arrived nearest to `at` seconds.
const report::Frame& frame_at(const std::vector<report::Frame>& frames, double at) {
    return *std::ranges::min_element(
        frames, {}, [at](const report::Frame& frame) { return std::abs(frame.at - at); });
}

// The mean absolute difference per channel value of two frames, over the whole and the face.
struct Change {
    double whole = 0, face = 0;
};
Change largest_change(const std::vector<report::Frame>& frames) {
    Change largest;
    cv::Mat before;
    for (const report::Frame& frame : frames) {
        cv::Mat image = decode(frame);
        if (!before.empty()) {
            largest.whole =
                std::max(largest.whole,
                         test::region_difference(before, image, {0, 0, image.cols, image.rows}));
            largest.face =
                std::max(largest.face, test::region_difference(before, image, face_region));
        }
        before = image;
    }
    return largest;
}

// A picture in a sheet, with its caption and, if given, a bar for a level 0..1 under it.
struct Tile {
    cv::Mat image;
    std::string caption;
    std::optional<double> level;
};

cv::Mat sheet(const std::vector<Tile>& tiles, int columns) {
    constexpr int caption_height = 20, bar_height = 4, gap = 4;
    const int width = tiles.front().image.cols, height = tiles.front().image.rows;
    const int cell_width = width + gap, cell_height = height + bar_height + caption_height;
    const int rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
    cv::Mat page(rows * cell_height + gap, columns * cell_width + gap, CV_8UC3, paper);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const int x = gap + static_cast<int>(i) % columns * cell_width;
        const int y = gap + static_cast<int>(i) / columns * cell_height;
        tiles[i].image.copyTo(page(cv::Rect(x, y, width, height)));
        if (tiles[i].level)
            cv::rectangle(
                page,
                cv::Rect(x, y + height, static_cast<int>(width * *tiles[i].level), bar_height),
                accent, cv::FILLED);
        cv::putText(page, tiles[i].caption, {x + 2, y + height + bar_height + caption_height - 6},
                    cv::FONT_HERSHEY_SIMPLEX, 0.4, ink, 1, cv::LINE_AA);
    }
    return page;
}

cv::Mat scaled(const cv::Mat& image, int width) {
    cv::Mat out;
    cv::resize(image, out, {width, image.rows * width / image.cols}, 0, 0, cv::INTER_AREA);
    return out;
}

void write_png(const fs::path& file, const cv::Mat& image) {
    if (!cv::imwrite(file.string(), image, {cv::IMWRITE_PNG_COMPRESSION, 9}))
        throw std::runtime_error("cannot write " + file.string());
}

std::string fixed(double value, int decimals) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(decimals);
    text << value;
    return text.str();
}

std::string audio_level(double level, const std::string& vowel = {}) {
    std::string message = R"({"type": "audio_level", "value": )" + fixed(level, 3);
    if (!vowel.empty())
        message += R"(, "vowel": ")" + vowel + '"';
    return message + '}';
}

// The mouth held open by one message for a moment, cropped from the last frame, with how much of
// the inside of the mouth shows: the mean over the frames of the last half of the hold, once the
// mouth has opened, to even out single frames.
struct MouthShot {
    std::string label;
    cv::Mat crop;
    double inside;
};
MouthShot hold_mouth(report::Recorder& recorder, const std::string& message, std::string label) {
    constexpr double hold_seconds = 0.8;
    const std::vector<std::string> messages(21, message); // 0.7 s
    const std::vector<report::Frame> frames = recorder.record(hold_seconds, messages);
    double inside = 0;
    int counted = 0;
    for (const report::Frame& frame : frames)
        if (frame.at >= hold_seconds / 2) {
            inside += test::mouth_interior_pixels(decode(frame));
            ++counted;
        }
    if (counted == 0)
        throw std::runtime_error("no frames arrived while the mouth was held open");
    return {std::move(label), decode(frames.back())(mouth_crop).clone(), inside / counted};
}

std::vector<char> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

// What the real program streamed.
struct Recording {
    std::vector<report::Frame> idle, speech;
    std::vector<MouthShot> mouths;
    bool vowels_shown = false;
    bool vowels_refused = false; // with an error line, rather than ignored
};

Recording record_program(const Options& options, std::span<const double> levels) {
    std::vector<std::string> level_messages;
    for (double level : levels)
        level_messages.push_back(audio_level(level));
    level_messages.push_back(audio_level(0)); // the sound is over

    std::cerr << "recording " << options.idle_seconds << " s idle and " << options.speech_seconds
              << " s of speech from " << options.program.string() << "\n";
    report::ServerProcess server(options.program, {"--model", options.model.string()});
    report::Recorder recorder(server.port());
    Recording recording;
    (void)recorder.record(1.5); // the first frames, while the model settles
    recording.idle = recorder.record(options.idle_seconds);
    recording.speech = recorder.record(options.speech_seconds, level_messages);
    if (recording.idle.size() < 2 || recording.speech.size() < 2)
        throw std::runtime_error("too few frames arrived");

    // The mouth per vowel, when the program takes vowels: it refuses them with an error line, or
    // ignores them, and then every vowel opens the mouth as the level alone does. The head's sway
    // and the idle motions change how much of the inside shows by up to a fifth over a few
    // seconds, and by a few hundredths between holds beside each other, so each vowel is compared
    // with the level alone held just before and just after it.
    constexpr double vowel_level = 0.8;
    constexpr double vowel_difference = 0.2; // of the inside the level alone shows
    (void)server.new_lines();
    double before = hold_mouth(recorder, audio_level(vowel_level), {}).inside;
    std::cerr << "inside of the mouth (pixels), the level alone and each vowel hint: "
              << fixed(before, 0);
    for (const char* vowel : {"a", "i", "u", "e", "o"}) {
        MouthShot shot =
            hold_mouth(recorder, audio_level(vowel_level, vowel), std::string("\"") + vowel + '"');
        const double after = hold_mouth(recorder, audio_level(vowel_level), {}).inside;
        const double alone = std::max(1.0, (before + after) / 2.0);
        recording.vowels_shown =
            recording.vowels_shown || std::abs(shot.inside - alone) > vowel_difference * alone;
        std::cerr << ' ' << shot.label << ' ' << fixed(shot.inside, 0) << ' ' << fixed(after, 0);
        recording.mouths.push_back(std::move(shot));
        before = after;
    }
    std::cerr << "\n";
    recording.vowels_refused = std::ranges::any_of(server.new_lines(), [](const std::string& line) {
        return line.find("Error processing message") != std::string::npos;
    });
    recording.vowels_shown = recording.vowels_shown && !recording.vowels_refused;
    if (!recording.vowels_shown) {
        recording.mouths.clear();
        for (double level : {0.0, 0.25, 0.5, 0.75, 1.0})
            recording.mouths.push_back(
                hold_mouth(recorder, audio_level(level), "level " + fixed(level, 2)));
    }
    return recording;
}

// The counts and the hair, from the model run offline with the same input.
struct ModelFigures {
    double blinks, blinks_long;     // per minute, over the idle recording's length and 10 min
    double saccades, saccades_long; // the same
    double flaps;                   // share of steps, while the sound plays
    report::HeadTurn turn;
};

ModelFigures model_figures(const Options& options, std::span<const double> levels) {
    constexpr int fps = report::frames_per_second;
    const auto idle_frames = static_cast<std::size_t>(options.idle_seconds * fps);
    const report::Traces idle = report::run_model(options.model, idle_frames);
    const report::Traces long_idle = report::run_model(options.model, 10 * 60 * fps);
    const report::Traces speech = report::run_model(
        options.model, static_cast<std::size_t>(options.speech_seconds * fps), levels);
    const auto per_minute = [](int count, std::size_t frames) {
        return count * 60.0 * fps / static_cast<double>(frames);
    };
    const auto blinks = [&](const report::Traces& traces) {
        return per_minute(report::count_dips(traces.eye_open, blink_below), traces.eye_open.size());
    };
    const auto saccades = [&](const report::Traces& traces) {
        return per_minute(report::count_jumps(traces.eye_x, traces.eye_y, saccade_per_frame),
                          traces.eye_x.size());
    };
    const double mouth_range =
        report::parameter_range(options.model, "ParamMouthOpenY").value_or(1);
    return {blinks(idle),
            blinks(long_idle),
            saccades(idle),
            saccades(long_idle),
            report::flap_share(std::span(speech.mouth).first(levels.size()), mouth_range),
            report::turn_head(options.model)};
}

// The mouth flap share seen in the frames that arrived while the sound played: how much of the
// inside of the mouth shows, as a share of the most it shows.
double frame_flaps(const std::vector<report::Frame>& speech, double sound_seconds) {
    std::vector<double> inside;
    for (const report::Frame& frame : speech)
        if (frame.at < sound_seconds)
            inside.push_back(test::mouth_interior_pixels(decode(frame)));
    if (inside.empty())
        return 0;
    const double most = std::max(1.0, *std::ranges::max_element(inside));
    for (double& value : inside)
        value /= most;
    return report::flap_share(inside, 1.0);
}

void write_pictures(const Options& options, const Recording& recording,
                    std::span<const double> levels) {
    constexpr int fps = report::frames_per_second;
    fs::create_directories(options.out);
    std::vector<Tile> idle;
    for (int second = 0; second < static_cast<int>(options.idle_seconds); ++second)
        idle.push_back({scaled(decode(frame_at(recording.idle, second)), 160),
                        std::to_string(second) + " s",
                        {}});
    write_png(options.out / "idle.png", sheet(idle, 6));

    std::vector<Tile> speech;
    for (int tenth = 0; tenth < static_cast<int>(options.speech_seconds * 10); tenth += 2) {
        const auto tick = static_cast<std::size_t>(tenth * fps / 10);
        speech.push_back({scaled(decode(frame_at(recording.speech, tenth / 10.0))(face_region), 84),
                          fixed(tenth / 10.0, 1) + " s",
                          tick < levels.size() ? levels[tick] : 0.0});
    }
    write_png(options.out / "speech.png", sheet(speech, 10));

    std::vector<Tile> mouths;
    for (const MouthShot& mouth : recording.mouths)
        mouths.push_back({scaled(mouth.crop, 180), mouth.label, {}});
    write_png(options.out / "mouth.png", sheet(mouths, static_cast<int>(mouths.size())));

    // The preview: the four seconds of the speech recording with the most sound, at 15 frames a
    // second.
    constexpr std::size_t preview_ticks = 4 * fps;
    std::size_t loudest = 0;
    double loudest_sum = -1;
    for (std::size_t start = 0; start + preview_ticks <= levels.size(); start += fps / 2) {
        const auto window = levels.subspan(start, preview_ticks);
        if (const double sum = std::accumulate(window.begin(), window.end(), 0.0);
            sum > loudest_sum)
            std::tie(loudest, loudest_sum) = std::pair{start, sum};
    }
    fs::remove_all(options.preview_frames);
    fs::create_directories(options.preview_frames);
    for (std::size_t i = 0; i < preview_ticks / 2; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%03zu.png", i);
        const double at = static_cast<double>(loudest + 2 * i) / fps;
        write_png(options.preview_frames / name,
                  scaled(decode(frame_at(recording.speech, at)), 256));
    }
}

} // namespace

int main(int argc, char** argv) try {
    const Options options = parse_options(argc, argv);
    constexpr int fps = report::frames_per_second;

    // The speech: the viewer's levels for the WAV file, cut to the speech recording.
    const std::vector<char> wav = read_file(options.speech);
    const report::Sound sound =
        report::read_wav({reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()});
    std::vector<double> levels = report::loudness_envelope(sound, fps);
    levels.resize(std::min(levels.size(), static_cast<std::size_t>(options.speech_seconds * fps)));
    const double sound_seconds = static_cast<double>(levels.size()) / fps;

    const Recording recording = record_program(options, levels);
    const ModelFigures model = model_figures(options, levels);
    const Change idle_change = largest_change(recording.idle);
    const Change speech_change = largest_change(recording.speech);
    write_pictures(options, recording, levels);

    struct Row {
        std::string figure, value, source;
    };
    const std::vector<Row> rows = {
        {"Blinks per minute",
         fixed(model.blinks, 1) + " (" + fixed(model.blinks_long, 1) + " over 10 min)",
         "model, idle"},
        {"Eye saccades per minute",
         fixed(model.saccades, 1) + " (" + fixed(model.saccades_long, 1) + " over 10 min)",
         "model, idle"},
        {"Largest frame-to-frame change, idle: whole frame / face",
         fixed(idle_change.whole, 2) + " / " + fixed(idle_change.face, 2), "frames"},
        {"Largest frame-to-frame change, speech: whole frame / face",
         fixed(speech_change.whole, 2) + " / " + fixed(speech_change.face, 2), "frames"},
        {"Hair-tip travel on a head turn (px)",
         fixed(model.turn.hair_tip_travel, 1) + " (nose " + fixed(model.turn.nose_travel, 1) + ")",
         "model, turn"},
        {"Hair still swinging once the head has stopped (px)", fixed(model.turn.hair_after_stop, 1),
         "model, turn"},
        {"Mouth flap share (target at most 2 %)", fixed(100 * model.flaps, 1) + " %",
         "model, speech"},
        {"Mouth flap share seen in the frames",
         fixed(100 * frame_flaps(recording.speech, sound_seconds), 1) + " %", "frames"},
        {"Frames recorded: idle / speech",
         std::to_string(recording.idle.size()) + " / " + std::to_string(recording.speech.size()),
         "frames"},
    };
    std::ostringstream table;
    table << "| Figure | Value | From |\n|---|---|---|\n";
    for (const Row& row : rows)
        table << "| " << row.figure << " | " << row.value << " | " << row.source << " |\n";
    const std::string mouth_caption =
        recording.vowels_shown
            ? "The mouth held open at level 0.8 for each vowel hint."
            : std::string("The mouth held open at a few levels: the program ") +
                  (recording.vowels_refused ? "refused" : "ignored") + " the vowel hint.";

    std::ofstream readme(options.out / "README.md");
    readme
        << "# Avatar report\n\n"
        << "Written by `make avatar-report` (tools/avatar_report/); docs/animation.md says how "
           "to read it. The pictures are frames the program streamed; \"model\" figures come "
           "from the same model run offline with the same input (seed 1), \"frames\" figures "
           "from the streamed frames.\n\n"
        << table.str() << "\n"
        << "Frame-to-frame changes are mean absolute differences per channel value (0-255) "
           "between consecutive frames. Speech: "
        << fixed(sound_seconds, 1) << " s of espeak-ng speech, sent as 30 levels a second.\n\n"
        << "## Idle, one frame a second\n\n![Idle](idle.png)\n\n"
        << "## Speech, the face every 0.2 s, the level sent as a bar\n\n![Speech](speech.png)\n\n"
        << "## Mouth\n\n"
        << mouth_caption << "\n\n![Mouth](mouth.png)\n\n"
        << "## Preview\n\nFour seconds of speech at 15 frames a second.\n\n"
        << "![Preview](preview.webp)\n";
    if (!readme)
        throw std::runtime_error("cannot write " + (options.out / "README.md").string());

    std::cout << table.str() << mouth_caption << "\n";
    return 0;
} catch (const std::exception& error) {
    std::cerr << "avatar_report: " << error.what() << "\n";
    return 1;
}

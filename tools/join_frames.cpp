// Joins frames side by side into one strip, each with a caption underneath:
//   join_frames strip.png "neutral=a.png" "mouth open=b.png" ...

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// Reads each caption=file argument in order and loads the frame as 3-channel colour. Each frame
// goes at the top of a paper-coloured column 40 pixels taller, with its caption centred in the
// band below. The columns are joined left to right and written as a PNG. Every frame must match
// the first one's size. Usage errors return 2, and unreadable or mismatched frames or a failed
// write return 1.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <strip.png> <caption=frame.png> ...\n", argv[0]);
        return 2;
    }
    constexpr int caption_height = 40;
    const cv::Scalar paper(246, 243, 240), ink(70, 62, 58); // BGR
    std::vector<cv::Mat> columns;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto equals = arg.find('=');
        if (equals == std::string::npos) {
            std::fprintf(stderr, "join_frames: expected caption=frame.png, not %s\n", arg.c_str());
            return 2;
        }
        // Splits at the first '=', so a caption cannot contain '=' but a file name may.
        const std::string caption = arg.substr(0, equals), file = arg.substr(equals + 1);
        const cv::Mat frame = cv::imread(file, cv::IMREAD_COLOR);
        if (frame.empty()) {
            std::fprintf(stderr, "join_frames: cannot read %s\n", file.c_str());
            return 1;
        }
        // The first column is caption_height taller than its frame, so that height is added back
        // before comparing.
        if (!columns.empty() && (frame.cols != columns.front().cols ||
                                 frame.rows + caption_height != columns.front().rows)) {
            std::fprintf(stderr, "join_frames: %s is not the size of the first frame\n",
                         file.c_str());
            return 1;
        }
        cv::Mat column(frame.rows + caption_height, frame.cols, CV_8UC3, paper);
        frame.copyTo(column(cv::Rect(0, 0, frame.cols, frame.rows)));
        int baseline = 0;
        const double scale = 0.6;
        const cv::Size text =
            cv::getTextSize(caption, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
        // Centres the text in the band: a 640-wide frame with text 100 wide and 14 high puts its
        // baseline at x 270, y rows + 27.
        cv::putText(
            column, caption,
            {(frame.cols - text.width) / 2, frame.rows + (caption_height + text.height) / 2},
            cv::FONT_HERSHEY_SIMPLEX, scale, ink, 1, cv::LINE_AA);
        columns.push_back(column);
    }
    cv::Mat strip;
    cv::hconcat(columns, strip);
    if (!cv::imwrite(argv[1], strip, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
        std::fprintf(stderr, "join_frames: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

// The publishing module: encodes the drawn frames as H.264 with libx264 and writes them with
// libavformat, to an RTMP server, an SRT listener or a file. The program loads it only when it
// publishes (video_publisher.hpp).

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "publish/latest_frame.hpp"
#include "publish/video_publisher.hpp"

namespace kelvaro {

namespace {

using namespace std::literals;

// ---- libav's handles, each released by its own function

struct CodecDeleter {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerDeleter {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
// The muxer and, unless its format writes no file, the connection or file it writes to.
struct OutputDeleter {
    void operator()(AVFormatContext* output) const {
        if (output->pb != nullptr && (output->oformat->flags & AVFMT_NOFILE) == 0)
            avio_closep(&output->pb);
        avformat_free_context(output);
    }
};

using CodecHandle = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FrameHandle = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketHandle = std::unique_ptr<AVPacket, PacketDeleter>;
using ScalerHandle = std::unique_ptr<SwsContext, ScalerDeleter>;
using OutputHandle = std::unique_ptr<AVFormatContext, OutputDeleter>;

// Options for a libav call, which takes the dictionary and leaves in it what it did not use.
class Options {
  public:
    Options() = default;
    ~Options() { av_dict_free(&dictionary_); }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    void set(const char* key, const char* value) { av_dict_set(&dictionary_, key, value, 0); }
    AVDictionary** address() { return &dictionary_; }

  private:
    AVDictionary* dictionary_ = nullptr;
};

std::string error_text(int error) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(error, text.data(), text.size());
    return text.data();
}

bool is_network(std::string_view target) {
    return target.find("://") != std::string_view::npos;
}

// The muxer's name for a URL's scheme; none for a file, whose extension names its format.
const char* format_name(std::string_view target) {
    if (target.starts_with("rtmp://") || target.starts_with("rtmps://"))
        return "flv";
    if (target.starts_with("srt://"))
        return "mpegts";
    return nullptr;
}

// What went wrong in one attempt, for the error line: "cannot connect (Connection refused)".
struct Failure {
    std::string what;
    bool had_connected = false; // the video had begun: the next attempt waits the shortest pause
};

// One attempt at a target: a connection (or a file) with a muxer and an encoder of its own, so
// that every attempt begins with a keyframe and fresh headers. Encoder thread only.
class Session {
  public:
    Session(const VideoTarget& video, const AVIOInterruptCB& interrupt)
        : video_(video),
          lost_(is_network(video.target) ? "lost the connection" : "cannot write the file") {
        const std::string& target = video.target;
        const bool network = is_network(target);
        const std::string cannot = network ? "cannot connect" : "cannot open the file";
        AVFormatContext* output = nullptr;
        if (const int error = avformat_alloc_output_context2(&output, nullptr, format_name(target),
                                                             target.c_str());
            error < 0)
            throw Failure{cannot + " (" + error_text(error) + ")"};
        output_.reset(output);
        output_->interrupt_callback = interrupt;
        if ((output_->oformat->flags & AVFMT_NOFILE) == 0) {
            Options io;
            if (network)
                io.set("rw_timeout", "5000000"); // µs: a server that stops answering has failed
            // The server must prove its name with a certificate the system trusts before it gets
            // the stream key; libavformat would otherwise take any certificate.
            if (target.starts_with("rtmps://"))
                io.set("tls_verify", "1");
            if (const int error = avio_open2(&output_->pb, target.c_str(), AVIO_FLAG_WRITE,
                                             &interrupt, io.address());
                error < 0)
                throw Failure{cannot + " (" + error_text(error) + ")"};
        }

        open_encoder();
        stream_ = avformat_new_stream(output_.get(), nullptr);
        if (stream_ == nullptr)
            throw Failure{"cannot add the video stream"};
        stream_->time_base = codec_->time_base;
        avcodec_parameters_from_context(stream_->codecpar, codec_.get());

        Options muxer;
        if (network) // nothing to go back and fill in on a stream
            muxer.set("flvflags", "no_duration_filesize");
        if (const int error = avformat_write_header(output_.get(), muxer.address()); error < 0)
            throw Failure{cannot + " (" + error_text(error) + ")"};
    }

    // Encodes and writes the frames offered until the slot closes; throws Failure when writing
    // fails.
    void run(LatestFrame& latest) {
        cv::Mat bgr;
        FrameTime drawn_at;
        while (!latest.closed()) {
            if (!latest.take(bgr, drawn_at, 100ms))
                continue;
            // The frame's place on the constant-rate grid, from when it was drawn: a frame drawn
            // late keeps its time, and one that rounds onto a place already used is dropped.
            if (!start_)
                start_ = drawn_at;
            const auto pts =
                std::llround(std::chrono::duration<double>(drawn_at - *start_) * video_.fps / 1s);
            if (last_pts_ && pts <= *last_pts_)
                continue;
            last_pts_ = pts;
            encode(bgr, pts);
        }
    }

    // Flushes the encoder and writes the trailer: a file gets its index.
    void finish() {
        send(nullptr);
        av_write_trailer(output_.get());
    }

  private:
    void open_encoder() {
        const AVCodec* const h264 = avcodec_find_encoder_by_name("libx264");
        if (h264 == nullptr)
            throw Failure{"this libavcodec has no libx264 encoder"};
        codec_.reset(avcodec_alloc_context3(h264));
        AVCodecContext& c = *codec_;
        c.width = video_.width;
        c.height = video_.height;
        c.pix_fmt = AV_PIX_FMT_YUV420P;
        c.time_base = {1, video_.fps};
        c.framerate = {video_.fps, 1};
        c.gop_size = 2 * video_.fps; // a keyframe every 2 s: where players and HLS may join
        c.max_b_frames = 0;
        c.bit_rate = video_.bitrate_kbits * 1000LL;
        c.rc_max_rate = c.bit_rate;
        c.rc_buffer_size = static_cast<int>(c.bit_rate); // a second's worth
        c.thread_count = 1; // this thread alone: the machine's cores are for drawing
        if ((output_->oformat->flags & AVFMT_GLOBALHEADER) != 0)
            c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        Options x264;
        x264.set("preset", "veryfast");
        x264.set("tune", "zerolatency");
        if (const int error = avcodec_open2(&c, h264, x264.address()); error < 0)
            throw Failure{"cannot open the H.264 encoder (" + error_text(error) + ")"};

        frame_.reset(av_frame_alloc());
        frame_->format = c.pix_fmt;
        frame_->width = c.width;
        frame_->height = c.height;
        if (const int error = av_frame_get_buffer(frame_.get(), 0); error < 0)
            throw Failure{"cannot allocate a frame (" + error_text(error) + ")"};
        packet_.reset(av_packet_alloc());
        scaler_.reset(sws_getContext(c.width, c.height, AV_PIX_FMT_BGR24, c.width, c.height,
                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (scaler_ == nullptr)
            throw Failure{"cannot convert BGR to YUV"};
    }

    void encode(const cv::Mat& bgr, std::int64_t pts) {
        if (bgr.cols != codec_->width || bgr.rows != codec_->height || bgr.type() != CV_8UC3)
            return;                           // not a frame of the video's size: never offered
        av_frame_make_writable(frame_.get()); // the encoder may still hold the last one
        const std::array<const std::uint8_t*, 1> planes{bgr.data};
        const std::array<int, 1> strides{static_cast<int>(bgr.step)};
        sws_scale(scaler_.get(), planes.data(), strides.data(), 0, bgr.rows, frame_->data,
                  frame_->linesize);
        frame_->pts = pts;
        send(frame_.get());
    }

    void send(const AVFrame* frame) {
        if (const int error = avcodec_send_frame(codec_.get(), frame); error < 0)
            throw Failure{"cannot encode (" + error_text(error) + ")", true};
        while (avcodec_receive_packet(codec_.get(), packet_.get()) == 0) {
            av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            if (const int error = av_interleaved_write_frame(output_.get(), packet_.get());
                error < 0)
                throw Failure{lost_ + " (" + error_text(error) + ")", true};
        }
    }

    const VideoTarget& video_;
    const std::string lost_; // what a failed write means
    OutputHandle output_;
    AVStream* stream_ = nullptr; // owned by output_
    CodecHandle codec_;
    FrameHandle frame_;
    PacketHandle packet_;
    ScalerHandle scaler_;
    std::optional<FrameTime> start_;       // when the first frame was drawn: pts 0
    std::optional<std::int64_t> last_pts_; // of the last frame encoded
};

constexpr std::chrono::seconds first_pause{1};
constexpr std::chrono::seconds longest_pause{30};

} // namespace

// ---- A publisher

namespace {

// One target: connects, encodes and writes on a thread of its own, fed through a slot that holds
// only the latest frame, so that a slow encoder or a slow network drops frames and never holds up
// drawing. When the target cannot be reached or fails, it says so and tries again after 1, 2, 4 …
// 30 s, starting the video afresh, with a keyframe.
class Publisher final : public VideoPublisher {
  public:
    explicit Publisher(VideoTarget video)
        : video_(std::move(video)), thread_([this] { publish(); }) {}
    ~Publisher() override {
        latest_.close();
        thread_.join();
    }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    void offer(const cv::Mat& bgr, FrameTime drawn_at) override { latest_.offer(bgr, drawn_at); }

  private:
    void publish(); // the encoder thread's body

    const VideoTarget video_;
    LatestFrame latest_;
    std::thread thread_; // last: it starts once everything above exists
};

void Publisher::publish() {
    pthread_setname_np(pthread_self(), "publish"); // for top -H and /proc/PID/task/*/comm
    // A network call that blocks gives up as soon as the publisher closes; a file is written to
    // its end, index included.
    const AVIOInterruptCB interrupt{
        [](void* slot) { return static_cast<int>(static_cast<LatestFrame*>(slot)->closed()); },
        &latest_};
    const AVIOInterruptCB no_interrupt{nullptr, nullptr};
    auto pause = first_pause;
    bool failed_before = false;
    while (!latest_.closed()) {
        try {
            Session session(video_, is_network(video_.target) ? interrupt : no_interrupt);
            if (failed_before)
                video_.report("publish " + video_.shown + ": publishing again");
            failed_before = false;
            pause = first_pause;
            session.run(latest_);
            session.finish();
            return;
        } catch (const Failure& failure) {
            if (latest_.closed())
                return;
            if (failure.had_connected)
                pause = first_pause;
            video_.report("publish " + video_.shown + ": " + failure.what + "; trying again in " +
                          std::to_string(pause.count()) + " s");
            failed_before = true;
            if (latest_.closed_within(pause))
                return;
            pause = std::min(pause * 2, longest_pause);
        }
    }
}

} // namespace

} // namespace kelvaro

extern "C" __attribute__((visibility("default"))) kelvaro::VideoPublisher*
kelvaro_open_video_publisher(const kelvaro::VideoTarget& video, std::string& error) {
    // Kelvaro's own lines say what went wrong; libav's would repeat it in its words, per attempt.
    av_log_set_level(AV_LOG_FATAL);
    if (!kelvaro::is_network(video.target) &&
        av_guess_format(nullptr, video.target.c_str(), nullptr) == nullptr) {
        error = "--publish " + video.shown +
                ": its extension names no video format (.mp4, .mkv, .ts, .flv, ...)";
        return nullptr;
    }
    return new kelvaro::Publisher(video);
}

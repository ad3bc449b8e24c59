/*
 * Reads motion files into curves checked against their Meta counts, evaluates those curves by
 * segment type, blends playing motions into a ModelFrame with eased fades, and deals idle motions
 * from a shuffled bag. load_motion reads Meta, then builds each curve with read_curve, which
 * resolves the target through read_target and the points through read_segments; the Meta counts
 * are checked only once everything is decoded. MotionPlayer::start stops every motion already
 * playing, so at most one is unstopped at a time. update advances and drops motions, then lets
 * each survivor pull the frame towards its values, oldest first. IdleMotions::update polls
 * running_time for its own handle to decide when start_next deals the next motion.
 */
#include "puppet/motion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <sstream>

#include "puppet/json_reader.hpp"

namespace puppet {

namespace {

// Numbers in messages as the file would write them: 5, 1.5.
std::string number_text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// An optional true/false member.
std::optional<bool> find_flag(const JsonNode& object, std::string_view member) {
    const auto node = object.find(member);
    if (!node)
        return std::nullopt;
    return node->boolean();
}

// An optional fade time in seconds; a negative one counts as not given.
std::optional<float> find_fade(const JsonNode& object, std::string_view member) {
    const auto node = object.find(member);
    if (!node)
        return std::nullopt;
    const float seconds = node->finite_float();
    if (seconds < 0.0f)
        return std::nullopt;
    return seconds;
}

// Indices of a setting-file group's parameters, in the group's order. Ids the model lacks are
// skipped, and a group the setting file does not name gives an empty list.
std::vector<std::size_t> group_parameters(const ModelData& model, const std::string& group) {
    std::vector<std::size_t> indices;
    if (const auto found = model.groups.find(group); found != model.groups.end())
        for (const std::string& id : found->second)
            if (const auto index = model.parameter_index(id))
                indices.push_back(*index);
    return indices;
}

void read_target(const JsonNode& curve_node, const ModelData& model, MotionCurve& curve) {
    const JsonNode target_node = curve_node["Target"];
    const std::string target = target_node.string();
    // Worked out before branching because two cases need it: a Parameter curve uses it to set
    // drives_eyes, and Model/EyeBlink takes it as its targets.
    const std::vector<std::size_t> eye_parameters = group_parameters(model, "EyeBlink");
    if (target == "Parameter") {
        curve.target = CurveTarget::parameter;
        // A Parameter or PartOpacity id the model lacks leaves targets empty, and apply then skips
        // the curve. Model/Opacity also leaves targets empty, but apply still uses it because it
        // needs no index.
        if (const auto index = model.parameter_index(curve.id)) {
            curve.targets = {*index};
            curve.drives_eyes = std::ranges::find(eye_parameters, *index) != eye_parameters.end();
        }
    } else if (target == "PartOpacity") {
        curve.target = CurveTarget::part_opacity;
        if (const auto index = model.part_index(curve.id))
            curve.targets = {*index};
    } else if (target == "Model") {
        if (curve.id == "Opacity") {
            curve.target = CurveTarget::model_opacity;
        } else if (curve.id == "EyeBlink") {
            curve.target = CurveTarget::model_eye_blink;
            curve.targets = eye_parameters;
            curve.drives_eyes = true;
        } else if (curve.id == "LipSync") {
            curve.target = CurveTarget::model_lip_sync;
            curve.targets = group_parameters(model, "LipSync");
        } else {
            curve.target = CurveTarget::model_other;
        }
    } else {
        target_node.fail("expected Parameter, PartOpacity or Model, found \"" + target + "\"");
    }
}

// Matches the float code against each enum value exactly, so 1.0 gives bezier, while 1.5 matches
// none and goes to fail.
SegmentType read_segment_type(float code, const JsonNode& node) {
    for (SegmentType type : {SegmentType::linear, SegmentType::bezier, SegmentType::stepped,
                             SegmentType::inverse_stepped})
        if (code == static_cast<float>(type))
            return type;
    node.fail("expected a segment type 0, 1, 2 or 3, found " + number_text(code));
}

std::string_view segment_name(SegmentType type) {
    switch (type) {
    case SegmentType::linear:
        return "linear";
    case SegmentType::bezier:
        return "Bezier";
    case SegmentType::stepped:
        return "stepped";
    case SegmentType::inverse_stepped:
        return "inverse stepped";
    }
    return "";
}

// The flat Segments array: the first point, then a type code and that segment's points, each
// segment starting where the previous one ended.
void read_segments(const JsonNode& list, MotionCurve& curve) {
    // E.g. [0,0, 0,1,1, 2,3,0]: point (0,0); at 2 a linear code needs 2 numbers, 5 are left,
    // giving point (1,1) and next = 5; then a stepped code, 2 left, point (3,0), next = 8. The
    // result is 3 points and 2 segments.
    const std::vector<float> numbers = list.floats();
    if (numbers.size() < 2)
        list.fail("expected at least 2 numbers (the first point's time and value), found " +
                  std::to_string(numbers.size()));
    curve.points.push_back({numbers[0], numbers[1]});
    std::size_t next = 2;
    while (next < numbers.size()) {
        const SegmentType type = read_segment_type(numbers[next], list[next]);
        const CurveSegment segment{type, curve.points.size() - 1};
        // Two numbers for each point after the shared start: 2 for linear and stepped segments, 6
        // for a Bezier's two handles and end.
        const std::size_t wanted = 2 * (segment.end() - segment.start);
        const std::size_t left = numbers.size() - next - 1;
        if (left < wanted)
            list[next].fail("expected " + std::to_string(wanted) + " numbers after a " +
                            std::string(segment_name(type)) + " segment's type, found " +
                            std::to_string(left));
        for (std::size_t i = next + 1; i < next + 1 + wanted; i += 2)
            curve.points.push_back({numbers[i], numbers[i + 1]});
        next += 1 + wanted;

        // Only the end is checked against the start; Bezier handle times may fall outside and are
        // clamped by bezier_parameter. This check keeps segment ends non-decreasing, which
        // value_at's partition_point needs. list[next - 2] is the end point's time.
        const float start = curve.points[segment.start].time;
        const float end = curve.points.back().time;
        if (end < start)
            list[next - 2].fail("expected a time of at least " + number_text(start) +
                                " (the segment's start), found " + number_text(end));
        curve.segments.push_back(segment);
    }
}

MotionCurve read_curve(const JsonNode& node, const ModelData& model, bool restricted_beziers) {
    MotionCurve curve{.target = CurveTarget::model_other,
                      .id = node["Id"].string(),
                      .targets = {},
                      .fades = {find_fade(node, "FadeInTime"), find_fade(node, "FadeOutTime")},
                      .points = {},
                      .segments = {},
                      .restricted_beziers = restricted_beziers};
    read_target(node, model, curve);
    read_segments(node["Segments"], curve);
    return curve;
}

// Holds a Meta count against what the file turned out to hold.
void check_count(const JsonNode& count_node, std::size_t decoded, std::string_view what) {
    // E.g. the Segments array above holds 3 points, so its curve adds 3 to the decoded
    // TotalPointCount.
    const std::size_t stated = count_node.index();
    if (stated != decoded)
        count_node.fail("expected " + std::to_string(decoded) + " (" + std::string(what) +
                        "), found " + std::to_string(stated));
}

// Cubic Bezier in Bernstein form: s = 0 gives a, s = 1 gives d.
double bernstein(double a, double b, double c, double d, double s) {
    const double r = 1.0 - s;
    return r * r * r * a + 3.0 * r * r * s * b + 3.0 * r * s * s * c + s * s * s * d;
}

// The Bezier parameter at which the segment reaches `time`. With the handle times clamped into the
// segment, time never decreases along the curve, so bisection always finds it.
double bezier_parameter(std::span<const CurvePoint, 4> p, float time) {
    const float t1 = std::clamp(p[1].time, p[0].time, p[3].time);
    const float t2 = std::clamp(p[2].time, p[0].time, p[3].time);
    double low = 0.0;
    double high = 1.0;
    for (int i = 0; i < 40; ++i) { // well past float precision
        const double middle = 0.5 * (low + high);
        (bernstein(p[0].time, t1, t2, p[3].time, middle) < time ? low : high) = middle;
    }
    return 0.5 * (low + high);
}

// A fade weight for `left` seconds into (or before the end of) a fade of `length` seconds. A fade
// of no length is a step.
float fade_weight(double left, float length) {
    // E.g. length 0.5 and left 0.25 give eased(0.5) = 0.5. A negative left means the fade has not
    // begun, or is past its end, and gives 0.
    if (length <= 0.0f)
        return left >= 0.0 ? 1.0f : 0.0f;
    return eased(static_cast<float>(left / length));
}

std::optional<float> given(std::optional<float> seconds) {
    return seconds && *seconds >= 0.0f ? seconds : std::nullopt;
}

} // namespace

float MotionCurve::value_at(float time) const {
    // Written as a negation so that a NaN time also returns the first value.
    if (!(time > points.front().time))
        return points.front().value;
    if (time >= points.back().time)
        return points.back().value;
    // Ends never decrease, and the first segment ending at or after `time` starts before it.
    const auto segment = std::ranges::partition_point(
        segments, [&](const CurveSegment& s) { return points[s.end()].time < time; });
    const CurvePoint& from = points[segment->start];
    const CurvePoint& to = points[segment->end()];
    const float fraction = (time - from.time) / (to.time - from.time);
    switch (segment->type) {
    case SegmentType::linear:
        return from.value + (to.value - from.value) * fraction;
    case SegmentType::stepped:
        // Stepped holds the start value until the end time; inverse stepped jumps to the end value
        // at once.
        return time < to.time ? from.value : to.value;
    case SegmentType::inverse_stepped:
        return to.value;
    case SegmentType::bezier: {
        const std::span<const CurvePoint, 4> p(points.data() + segment->start, 4);
        // With handles at 1/3 and 2/3 of the time span, time is linear in the Bezier parameter, so
        // the time fraction serves directly and no bisection is needed.
        const double s = restricted_beziers ? fraction : bezier_parameter(p, time);
        return static_cast<float>(bernstein(p[0].value, p[1].value, p[2].value, p[3].value, s));
    }
    }
    return to.value;
}

float Motion::curve_time(double playing_time) const {
    // E.g. duration 3 and playing time 7.5 give 1.5 when looping. A non-looping time passes
    // through, and value_at holds each curve's last value past its end.
    return static_cast<float>(loop ? std::fmod(playing_time, double{duration}) : playing_time);
}

Motion load_motion(const std::filesystem::path& file, const ModelData& model) {
    const JsonFile document(file);
    const JsonNode root = document.root();
    const JsonNode meta = root["Meta"];

    Motion motion{};
    motion.duration = meta["Duration"].finite_float();
    motion.loop = find_flag(meta, "Loop").value_or(false);
    motion.fades = {find_fade(meta, "FadeInTime"), find_fade(meta, "FadeOutTime")};
    if (!(motion.duration > 0.0f))
        meta["Duration"].fail("expected a duration above 0 seconds");
    // Fps is only validated; nothing else here reads it.
    if (!(meta["Fps"].finite_float() > 0.0f))
        meta["Fps"].fail("expected a frame rate above 0");
    const bool restricted_beziers = find_flag(meta, "AreBeziersRestricted").value_or(false);

    const JsonNode curves = root["Curves"];
    std::size_t segment_count = 0;
    std::size_t point_count = 0;
    // The totals are gathered for the Meta checks below.
    for (std::size_t i = 0; i < curves.size(); ++i) {
        MotionCurve curve = read_curve(curves[i], model, restricted_beziers);
        segment_count += curve.segments.size();
        point_count += curve.points.size();
        motion.drives_eyes = motion.drives_eyes || curve.drives_eyes;
        motion.curves.push_back(std::move(curve));
    }

    if (const auto user_data = root.find("UserData")) {
        for (std::size_t i = 0; i < user_data->size(); ++i) {
            const JsonNode event = (*user_data)[i];
            motion.events.push_back({event["Time"].finite_float(), event["Value"].string()});
        }
    }

    // The counts are checked after everything has been decoded, so a mismatch message can state
    // what the file really holds.
    check_count(meta["CurveCount"], motion.curves.size(), "the curves in the file");
    check_count(meta["TotalSegmentCount"], segment_count, "the segments of all curves");
    check_count(meta["TotalPointCount"], point_count,
                "each curve's first point and its segments' points");
    if (const auto user_data_count = meta.find("UserDataCount"))
        check_count(*user_data_count, motion.events.size(), "the UserData entries");
    // How exporters count the size (terminators or not) is not pinned down, so it is only read.
    if (const auto user_data_size = meta.find("TotalUserDataSize"))
        (void)user_data_size->index();
    return motion;
}

FadeTimes resolved_fades(const Motion& motion, FadeTimes entry) {
    // E.g. no motion fade-in and an entry fade-in of 0.5 give 0.5; with neither set,
    // default_fade_seconds is used. Both results are always set, which stop and apply rely on when
    // they dereference them.
    return {given(motion.fades.in).value_or(given(entry.in).value_or(default_fade_seconds)),
            given(motion.fades.out).value_or(given(entry.out).value_or(default_fade_seconds))};
}

float eased(float x) {
    return 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * std::clamp(x, 0.0f, 1.0f));
}

MotionHandle MotionPlayer::start(std::shared_ptr<const Motion> motion, FadeTimes entry_fades) {
    // Stopping every earlier motion first makes the new one the only unstopped motion, which is
    // what running_time reports on.
    for (Playing& playing : playing_)
        stop(playing);
    const MotionHandle handle{next_handle_++};
    const FadeTimes fades = resolved_fades(*motion, entry_fades);
    // A looping motion is never dropped until stop gives it a finite end.
    const double end = motion->loop ? std::numeric_limits<double>::infinity() : motion->duration;
    playing_.push_back({std::move(motion), handle, fades, 0.0, std::nullopt, end});
    return handle;
}

void MotionPlayer::stop(Playing& playing) {
    if (playing.stopped_at)
        return;
    playing.stopped_at = playing.time;
    // The end waits for the longest fade-out among the motion and its curves, so no curve is cut
    // off mid-fade. E.g. stopped at 4 with a motion fade-out of 1 and a curve fade-out of 2 gives
    // an end of 6.
    float longest_fade = *playing.fades.out;
    for (const MotionCurve& curve : playing.motion->curves)
        longest_fade = std::max(longest_fade, curve.fades.out.value_or(0.0f));
    playing.end = std::min(playing.end, playing.time + longest_fade);
}

std::optional<double> MotionPlayer::running_time(MotionHandle handle) const {
    const auto found = std::ranges::find(playing_, handle, &Playing::handle);
    if (found == playing_.end() || found->stopped_at)
        return std::nullopt;
    return found->time;
}

MotionUpdate MotionPlayer::update(float dt, ModelFrame& frame) {
    for (Playing& playing : playing_)
        playing.time += dt;
    // Dropped before applying, so a motion at or past its end adds nothing this frame. erase_if
    // keeps the order, so the remaining motions stay oldest first.
    std::erase_if(playing_, [](const Playing& playing) { return playing.time >= playing.end; });
    MotionUpdate result;
    for (const Playing& playing : playing_) {
        apply(playing, frame);
        result.drove_eyes = result.drove_eyes || playing.motion->drives_eyes;
    }
    return result;
}

void MotionPlayer::apply(const Playing& playing, ModelFrame& frame) {
    const Motion& motion = *playing.motion;
    const double time = playing.time;
    // Each curve fades in from the start and out towards the motion's end and, once stopped, from
    // the stop; the lower of the two fade-outs wins, so a stop during a fade-out never jumps.
    const auto weight = [&](const MotionCurve& curve) {
        // A curve's own fade times override the motion's resolved ones.
        const float fade_in = curve.fades.in.value_or(*playing.fades.in);
        const float fade_out = curve.fades.out.value_or(*playing.fades.out);
        float out = 1.0f;
        if (!motion.loop)
            out = std::min(out, fade_weight(motion.duration - time, fade_out));
        if (playing.stopped_at)
            out = std::min(out, fade_weight(*playing.stopped_at + fade_out - time, fade_out));
        return fade_weight(time, fade_in) * out;
    };
    const float curve_time = motion.curve_time(time);

    // Model EyeBlink and LipSync curves go second, so that they act on this motion's own values.
    for (const bool group_pass : {false, true}) {
        for (const MotionCurve& curve : motion.curves) {
            const bool group_curve = curve.target == CurveTarget::model_eye_blink ||
                                     curve.target == CurveTarget::model_lip_sync;
            // Curves without targets are skipped, model_other included, except Model/Opacity,
            // which writes a single field.
            if (group_curve != group_pass ||
                (curve.targets.empty() && curve.target != CurveTarget::model_opacity))
                continue;
            const float w = weight(curve);
            const float value = curve.value_at(curve_time);
            switch (curve.target) {
            case CurveTarget::parameter:
                for (std::size_t i : curve.targets)
                    frame.parameters[i] += (value - frame.parameters[i]) * w;
                break;
            case CurveTarget::part_opacity:
                for (std::size_t i : curve.targets)
                    frame.part_opacities[i] += (value - frame.part_opacities[i]) * w;
                break;
            case CurveTarget::model_opacity:
                frame.model_opacity += (value - frame.model_opacity) * w;
                break;
            case CurveTarget::model_eye_blink:
                for (std::size_t i : curve.targets)
                    frame.parameters[i] += (frame.parameters[i] * value - frame.parameters[i]) * w;
                break;
            case CurveTarget::model_lip_sync:
                for (std::size_t i : curve.targets)
                    frame.parameters[i] += value * w;
                break;
            case CurveTarget::model_other:
                break;
            }
        }
    }
}

IdleMotions::IdleMotions(std::span<const MotionEntry> group, const ModelData& model,
                         std::mt19937 random)
    : random_(random) {
    // Every file is loaded up front, so a broken one fails the constructor, not a later frame.
    for (const MotionEntry& entry : group)
        motions_.push_back(
            {std::make_shared<const Motion>(load_motion(entry.file, model)), entry.fades});
}

void IdleMotions::update(MotionPlayer& player) {
    if (motions_.empty())
        return;
    // running_time gives nullopt once another start has stopped this motion or the player has
    // dropped it; from then on only an empty player deals the next one.
    const auto time = current_ ? player.running_time(handle_) : std::nullopt;
    if (player.empty() || (time && *time >= next_at_))
        start_next(player);
}

void IdleMotions::start_next(MotionPlayer& player) {
    if (bag_.empty()) {
        bag_.resize(motions_.size());
        std::iota(bag_.begin(), bag_.end(), std::size_t{0});
        std::shuffle(bag_.begin(), bag_.end(), random_);
        // The round's first may not be the one just played: it swaps with a random other.
        if (bag_.size() > 1 && bag_.back() == current_) {
            const std::size_t other =
                std::uniform_int_distribution<std::size_t>(0, bag_.size() - 2)(random_);
            std::swap(bag_.back(), bag_[other]);
        }
    }
    const std::size_t pick = bag_.back();
    bag_.pop_back();

    const Idle& idle = motions_[pick];
    const Motion& motion = *idle.motion;
    const float fade_out = *resolved_fades(motion, idle.fades).out;
    // At least half of a motion plays on its own, however long its fade-out.
    next_at_ = motion.loop ? motion.duration
                           : std::max(motion.duration - fade_out, motion.duration / 2.0f);
    // start stops the previous idle motion, so the two crossfade.
    handle_ = player.start(idle.motion, idle.fades);
    current_ = pick;
}

} // namespace puppet

#include "character_rig.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace rig {

namespace {

using gen::Axis;
using gen::Deformer;
using gen::Layer;
using gen::Pose;
using gen::Pt;

constexpr double kPi = 3.14159265358979323846;

// Parameter ids
const std::string kAngleX = "ParamAngleX", kAngleY = "ParamAngleY", kAngleZ = "ParamAngleZ";
const std::string kBodyAngleX = "ParamBodyAngleX", kBreath = "ParamBreath";
const std::string kEyeBallX = "ParamEyeBallX", kEyeBallY = "ParamEyeBallY";
const std::string kMouthOpen = "ParamMouthOpenY", kMouthForm = "ParamMouthForm",
                  kMouthShape = "ParamMouthShape";
const std::string kCheek = "ParamCheek";
const std::string kHairFront = "ParamHairFront", kHairSide = "ParamHairSide",
                  kHairBack = "ParamHairBack";

double clamp01(double t) {
    return std::clamp(t, 0.0, 1.0);
}

double smoothstep(double edge0, double edge1, double x) {
    const double t = clamp01((x - edge0) / (edge1 - edge0));
    return t * t * (3 - 2 * t);
}

double mix(double a, double b, double t) {
    return a + (b - a) * t;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

Pt centre_of(const cv::Rect2d& r) {
    return (r.tl() + r.br()) * 0.5;
}

cv::Rect2d grown(const cv::Rect2d& r, double by) {
    return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

// ---------------------------------------------------------------------------------------------
// The cast: which layer of the art plays which part, by the convention's names

// The convention's names, and other names artists use for the same thing. A name with a side
// ends in L (the character's own left, on the right of the picture) or R.
struct Synonym {
    const char* name;
    const char* convention;
};
constexpr Synonym kSynonyms[] = {
    {"head", "Face"},         {"torso", "Body"},        {"mouth", "MouthInside"},
    {"upperlip", "LipUpper"}, {"lowerlip", "LipLower"}, {"blush", "Cheeks"},
    {"pupil", "Iris"},        {"shine", "Highlight"},   {"eyebrow", "Brow"},
    {"lashes", "LidUpper"},   {"upperlid", "LidUpper"}, {"lowerlashes", "LashLower"},
    {"ear", "Ear"},           {"eyeball", "EyeWhite"},  {"sclera", "EyeWhite"},
};
constexpr const char* kConvention[] = {
    "Face",        "Neck",  "Body",   "Nose",     "Cheeks",   "CheekLines",
    "MouthInside", "Teeth", "Tongue", "LipUpper", "LipLower",
};
constexpr const char* kSided[] = {"EyeWhite",  "Iris", "Highlight", "LidUpper",
                                  "LashLower", "Brow", "Ear"};

class Cast {
  public:
    // `parts` is the rig file's say: which part a layer plays, over what its name says.
    Cast(const std::vector<std::string>& layers, const std::map<std::string, std::string>& parts,
         std::vector<std::string>& warnings) {
        for (const auto& [layer, part] : parts)
            if (std::find(layers.begin(), layers.end(), layer) == layers.end())
                warnings.push_back("the rig file names a layer " + layer +
                                   " that the art does not have");
        for (std::size_t order = 0; order < layers.size(); ++order) {
            const std::string& layer = layers[order];
            order_[layer] = order;
            const auto given = parts.find(layer);
            const std::string name = given == parts.end() ? layer : given->second;
            if (name == "head" || name == "body") {
                extras_.push_back(layer);
                attached_[layer] = name;
            } else if (lower(name).starts_with("hair")) {
                hair_.push_back(layer);
                if (given != parts.end())
                    hair_group_[layer] = name;
            } else if (const auto role = role_of(name); role && !roles_.contains(*role)) {
                roles_[*role] = layer;
            } else if (given != parts.end()) {
                throw std::runtime_error(
                    "the rig file gives the layer " + layer + " the part \"" + name +
                    "\", which is no part the rig knows or is taken by another layer");
            } else {
                extras_.push_back(layer);
            }
        }
    }

    // The layer that plays `role` ("Face", "IrisL"), if the art has one.
    [[nodiscard]] const std::string* find(const std::string& role) const {
        const auto it = roles_.find(role);
        return it == roles_.end() ? nullptr : &it->second;
    }
    [[nodiscard]] const std::vector<std::string>& hair() const { return hair_; }
    [[nodiscard]] const std::vector<std::string>& extras() const { return extras_; }
    // The name that sorts a hair layer into its group: the rig file's group, or its own name.
    [[nodiscard]] std::string hair_name(const std::string& layer) const {
        const auto it = hair_group_.find(layer);
        return it == hair_group_.end() ? layer : it->second;
    }
    // "head" or "body" when the rig file attaches the layer; empty when overlap decides.
    [[nodiscard]] std::string attached(const std::string& layer) const {
        const auto it = attached_.find(layer);
        return it == attached_.end() ? std::string() : it->second;
    }
    [[nodiscard]] std::size_t order(const std::string& layer) const { return order_.at(layer); }

  private:
    static std::optional<std::string> role_of(const std::string& layer) {
        std::string name = lower(layer);
        std::erase_if(name, [](char c) { return c == '-' || c == '_' || c == ' '; });
        for (const Synonym& s : kSynonyms)
            for (const char* side : {"", "l", "r"})
                if (name == std::string(s.name) + side)
                    name = lower(s.convention) + side;
        for (const char* role : kConvention)
            if (name == lower(role))
                return role;
        for (const char* role : kSided)
            for (const char* side : {"l", "r"})
                if (name == lower(role) + side)
                    return std::string(role) + char(std::toupper(side[0]));
        return std::nullopt;
    }

    std::map<std::string, std::string> roles_;
    std::map<std::string, std::size_t> order_;
    std::map<std::string, std::string> hair_group_, attached_;
    std::vector<std::string> hair_, extras_;
};

// ---------------------------------------------------------------------------------------------
// Guides: lines and points of the art that the rig follows

// A line that runs one way in x, as y = f(x); held at its end values beyond its ends.
class Profile {
  public:
    Profile() = default;
    explicit Profile(art::Polyline line) : line_(std::move(line)) {
        if (line_.size() < 2)
            throw std::runtime_error("needs two points");
        if (line_.front().x > line_.back().x)
            std::reverse(line_.begin(), line_.end());
        for (std::size_t i = 1; i < line_.size(); ++i)
            if (line_[i].x < line_[i - 1].x)
                throw std::runtime_error("must run one way in x");
    }

    [[nodiscard]] double operator()(double x) const {
        if (x <= line_.front().x)
            return line_.front().y;
        if (x >= line_.back().x)
            return line_.back().y;
        const auto it = std::lower_bound(line_.begin(), line_.end(), x,
                                         [](const Pt& p, double v) { return p.x < v; });
        const Pt& b = *it;
        const Pt& a = *(it - 1);
        return b.x == a.x ? b.y : a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x);
    }
    [[nodiscard]] double left() const { return line_.front().x; }
    [[nodiscard]] double right() const { return line_.back().x; }
    [[nodiscard]] Pt first() const { return line_.front(); }
    [[nodiscard]] Pt last() const { return line_.back(); }

  private:
    art::Polyline line_;
};

// Reads guides from the art, or estimates them from its layers and says so.
class Guides {
  public:
    Guides(const art::Artwork& artwork, std::vector<std::string>& warnings)
        : artwork_(artwork), warnings_(warnings) {}

    [[nodiscard]] bool has(const std::string& id) const {
        try {
            return !artwork_.outline(id).empty();
        } catch (const art::ArtError&) {
            return false;
        }
    }

    // A point guide: the middle of whatever marks it (a small circle, a cross).
    Pt point(const std::string& id, Pt estimate, const std::string& how) const {
        std::vector<art::Polyline> lines;
        try {
            lines = artwork_.outline(id);
        } catch (const art::ArtError&) {
            warnings_.push_back("no guide " + id + ": " + how);
            return estimate;
        }
        cv::Rect2d box(lines.at(0).at(0), cv::Size2d(0, 0));
        for (const auto& line : lines)
            for (Pt p : line)
                box |= cv::Rect2d(p, cv::Size2d(0, 0));
        return centre_of(box);
    }

    // A line guide that runs one way across the picture.
    Profile line(const std::string& id, const std::function<Profile()>& estimate,
                 const std::string& how) const {
        std::vector<art::Polyline> lines;
        try {
            lines = artwork_.outline(id);
        } catch (const art::ArtError&) {
            warnings_.push_back("no guide " + id + ": " + how);
            return estimate();
        }
        try {
            if (lines.size() != 1)
                throw std::runtime_error("must be one open line");
            return Profile(lines.front());
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("the guide " + id + " " + e.what());
        }
    }

    // The top or bottom edge of a layer's paint, as a line across it.
    [[nodiscard]] Profile edge(const std::string& layer, bool top) const {
        const cv::Rect2d b = artwork_.bounds(layer);
        const cv::Mat paint =
            artwork_.paint(layer, b.tl(), 1, {int(std::ceil(b.width)), int(std::ceil(b.height))});
        art::Polyline line;
        for (int x = 0; x < paint.cols; ++x) {
            int first = -1, last = -1;
            for (int y = 0; y < paint.rows; ++y)
                if (paint.at<cv::Vec4f>(y, x)[3] >= 0.5f) {
                    if (first < 0)
                        first = y;
                    last = y + 1;
                }
            if (first >= 0)
                line.emplace_back(b.x + x + 0.5, b.y + (top ? first : last));
        }
        if (line.size() < 2)
            throw std::runtime_error(layer + " has too little paint to measure");
        return Profile(std::move(line));
    }

  private:
    const art::Artwork& artwork_;
    std::vector<std::string>& warnings_;
};

// ---------------------------------------------------------------------------------------------
// The head: turning it left and right, up and down

constexpr double kYaw = 18;   // degrees at ParamAngleX = ±30
constexpr double kPitch = 12; // degrees at ParamAngleY = ±30
constexpr double kTilt = 12;  // degrees at ParamAngleZ = ±30

// The face as a rounded solid over its drawn box: how far in front of the turning axis a point
// is, in face widths times `unit`.
struct FaceSolid {
    Pt centre;
    double radius_x, radius_y, unit;

    [[nodiscard]] double depth(Pt p) const {
        const double dx = (p.x - centre.x) / radius_x, dy = (p.y - centre.y) / radius_y;
        return unit * (0.1 + 0.276 * std::max(0.0, 1 - dx * dx - dy * dy));
    }
};

// Where a point `depth` in front of the axis appears with the head turned.
Pt turned(Pt p, double depth, Pt centre, const Pose& pose) {
    const double yaw = pose.at(kAngleX) / 30 * kYaw * kPi / 180;
    const double pitch = pose.at(kAngleY) / 30 * kPitch * kPi / 180;
    const Pt d = p - centre;
    const double x = d.x * std::cos(yaw) + depth * std::sin(yaw);
    const double z = -d.x * std::sin(yaw) + depth * std::cos(yaw);
    const double y = d.y * std::cos(pitch) - z * std::sin(pitch);
    return centre + Pt(x, y);
}

// Hair swings from its roots: nothing at `root`, most at `tip` (canvas heights).
Pt swung(Pt p, double amount, double reach, double root, double tip) {
    const double w = std::pow(clamp01((p.y - root) / (tip - root)), 2);
    return {p.x + amount * reach * w, p.y - std::abs(amount) * reach * 0.15 * w};
}

// ---------------------------------------------------------------------------------------------
// Eyes

struct Eye {
    std::string name; // "L" (the character's left, on the right of the picture) or "R"
    Profile upper, lower, shut;
    double arch; // how far a smiling eye's closed line rises above its ends

    std::string open_id() const { return "ParamEye" + name + "Open"; }
    std::string smile_id() const { return "ParamEye" + name + "Smile"; }

    double clamp_x(double x) const {
        return std::clamp(x, std::max(upper.left(), lower.left()),
                          std::min(upper.right(), lower.right()));
    }
    // The line the lids meet on when shut; a smile bends it into an arch.
    double closed(double x, double smile) const {
        const Pt a = shut.first(), b = shut.last();
        const double chord = a.y + (b.y - a.y) * (std::clamp(x, a.x, b.x) - a.x) / (b.x - a.x);
        const double arched = chord - (shut(x) - chord) * 1.1 - arch;
        return mix(shut(x), arched, smile);
    }
    // The opening's edges with the eye open; a smile lifts the lower lid and lowers the upper.
    double top(double x, double smile) const {
        return upper(x) + smile * 0.1 * (lower(x) - upper(x));
    }
    double bottom(double x, double smile) const {
        return lower(x) - smile * 0.45 * (lower(x) - upper(x));
    }
};

constexpr double kFadeBelow = 0.15; // ParamEyeOpen below which the opening fades

struct EyePose {
    double open, smile;
    EyePose(const Eye& eye, const Pose& pose)
        : open(pose.at(eye.open_id())), smile(pose.at(eye.smile_id())) {}
};

// The white and what is on it fold onto the closed line.
Pt move_eye_white(const Eye& eye, Pt p, const Pose& pose) {
    const EyePose e(eye, pose);
    const double x = eye.clamp_x(p.x);
    const double span = std::max(6.0, eye.lower(x) - eye.upper(x));
    const double v = (p.y - eye.upper(x)) / span;
    const double top = eye.top(x, e.smile), bottom = eye.bottom(x, e.smile);
    const double line = eye.closed(x, e.smile);
    const double y = top + v * (bottom - top);
    return {p.x, line + (y - line) * e.open};
}

// The upper lid's lashes and crease ride on the opening's top edge, thinning as they close.
Pt move_upper_lid(const Eye& eye, Pt p, const Pose& pose) {
    const EyePose e(eye, pose);
    const double x = eye.clamp_x(p.x);
    const double line = eye.closed(x, e.smile);
    const double edge = line + (eye.top(x, e.smile) - line) * e.open;
    return {p.x, edge + (p.y - eye.upper(x)) * (0.75 + 0.25 * e.open)};
}

Pt move_lower_lid(const Eye& eye, Pt p, const Pose& pose) {
    const EyePose e(eye, pose);
    const double x = eye.clamp_x(p.x);
    const double line = eye.closed(x, e.smile);
    const double edge = line + (eye.bottom(x, e.smile) - line) * e.open;
    return {p.x, edge + (p.y - eye.lower(x)) * (0.6 + 0.4 * e.open)};
}

// ---------------------------------------------------------------------------------------------
// Mouth: drawn wide open; closed at rest. Its opening takes the shape of the vowel
// (ParamMouthShape: -1 rounded for o and u, 0 relaxed for a, 1 spread for i and e), and the
// corners rise in a smile and fall in a frown (ParamMouthForm) however open it is. Distances are
// in face widths times `unit`.

struct Mouth {
    Profile top, bottom;
    double middle = 0, half_width = 0;
    double depth = 0;    // of the opening, in the middle, as drawn
    double chin = 0;     // the face's lowest point
    double lip_rest = 0; // where the art has the lower lip's middle
    double unit = 0;     // the face's width

    static constexpr double kClosedWidth = 0.62; // of the open width
};

double mouth_u(const Mouth& m, double x) {
    return std::clamp((x - m.middle) / m.half_width, -1.2, 1.2);
}

struct MouthPose {
    double unit, open, form, round, spread, frown, width, height, lift;
    MouthPose(const Mouth& m, const Pose& pose)
        : unit(m.unit), open(pose.at(kMouthOpen)), form(pose.at(kMouthForm)),
          round(std::max(0.0, -pose.at(kMouthShape))), spread(std::max(0.0, pose.at(kMouthShape))),
          frown(std::max(0.0, -form)),
          width((Mouth::kClosedWidth + (1 - Mouth::kClosedWidth) * std::sqrt(open)) *
                (1 + 0.06 * form) * (1 - 0.4 * round) * (1 + 0.25 * spread)),
          height(0.04 + 0.96 * open), lift(-0.0075 * unit * open) {}

    // A smile raises the corners, a frown lowers them; u is -1 and 1 at the open corners.
    [[nodiscard]] double corner_rise(double u) const {
        return -form * 0.0226 * unit * std::min(1.0, u * u) * (1 - 0.4 * open);
    }
    // Rounded lips and a frown lift the middle of the upper edge into an arch.
    [[nodiscard]] double arch(const Mouth& m, double u) const {
        return -(1 - std::min(1.0, u * u)) * (0.3 * round + 0.25 * frown) * open * m.depth;
    }
    // The opening's depth under x, before the jaw opens it: rounded it is an oval, spread a slot
    // with square ends, and a frown flattens its lower edge.
    [[nodiscard]] double depth(const Mouth& m, double x) const {
        const double u = std::min(1.0, std::abs(mouth_u(m, x)));
        const double drawn = m.bottom(x) - m.top(x);
        const double oval = m.depth * std::sqrt(1 - u * u);
        const double slot = m.depth * 0.75 * (1 - std::pow(u, 4));
        const double shaped = mix(mix(drawn, oval, round), slot, 0.6 * spread);
        return shaped * (1 - 0.15 * frown * (1 - u * u));
    }
    // Where the upper edge is now, under the point x of the art.
    [[nodiscard]] double top(const Mouth& m, double x) const {
        const double u = mouth_u(m, x);
        return m.top(x) + lift + corner_rise(u) + arch(m, u);
    }
    // How much a point's distance below the drawn upper edge stretches, under x: the drawn
    // depth becomes the posed one. Near the corners, where the drawn depth comes to nothing, a
    // change of depth is spread over a quarter of the middle's.
    [[nodiscard]] double stretch(const Mouth& m, double x) const {
        const double drawn = m.bottom(x) - m.top(x);
        return height * (1 + (depth(m, x) - drawn) / std::max(drawn, 0.25 * m.depth));
    }
    [[nodiscard]] double x(const Mouth& m, double x) const {
        return m.middle + (x - m.middle) * width;
    }
};

// The inside is squeezed towards its top edge, and narrowed.
Pt move_mouth_inside(const Mouth& m, Pt p, const Pose& pose, double squeeze_floor = 0) {
    const MouthPose mp(m, pose);
    const double stretch = std::max(squeeze_floor, mp.stretch(m, p.x));
    return {mp.x(m, p.x), mp.top(m, p.x) + (p.y - m.top(p.x)) * stretch};
}

// Where the open mouth's bottom edge is now, under the point x of the art.
double mouth_bottom_now(const Mouth& m, double x, const Pose& pose) {
    const MouthPose mp(m, pose);
    return mp.top(m, x) + mp.height * mp.depth(m, x);
}

Pt move_tongue(const Mouth& m, Pt p, const Pose& pose) {
    const MouthPose mp(m, pose);
    const double below = p.y - m.bottom(p.x);
    return {mp.x(m, p.x), mouth_bottom_now(m, p.x, pose) + below * (0.5 + 0.5 * mp.open)};
}

Pt move_upper_lip(const Mouth& m, Pt p, const Pose& pose) {
    const MouthPose mp(m, pose);
    return {mp.x(m, p.x), p.y - m.top(p.x) + mp.top(m, p.x)};
}

// The lower lip rides just under the open mouth's bottom edge, a little further from it closed.
Pt move_lower_lip(const Mouth& m, Pt p, const Pose& pose) {
    const MouthPose mp(m, pose);
    const double now =
        mouth_bottom_now(m, m.middle, pose) + m.unit * (0.015 + 0.0125 * (1 - mp.open));
    const double width = (0.8 + 0.2 * mp.open) * (1 - 0.3 * mp.round) * (1 + 0.1 * mp.spread);
    return {m.middle + (p.x - m.middle) * width,
            p.y - m.lip_rest + now + mp.corner_rise(mouth_u(m, p.x)) * 0.3};
}

// The chin follows the open mouth down; the face above the mouth stays.
Pt move_jaw(const Mouth& m, Pt p, const Pose& pose) {
    const double weight =
        smoothstep(m.top(m.middle) - 0.025 * m.unit, m.chin - 0.015 * m.unit, p.y);
    return {p.x, p.y + 0.035 * m.unit * pose.at(kMouthOpen) * weight};
}

// ---------------------------------------------------------------------------------------------

std::vector<double> keys3(double range) {
    return {-range, 0, range};
}

Deformer deformer(Deformer::Kind kind, std::string id, std::string parent, std::string part) {
    Deformer d;
    d.kind = kind;
    d.id = std::move(id);
    d.parent = std::move(parent);
    d.part = std::move(part);
    return d;
}

// Hair comes in three groups, each with its own depth, sway and physics: the fringe and what is
// in front of the face, the side locks, and the hair behind the head.
enum class HairGroup { front, side, back };

struct HairKind {
    const char* name; // of its deformers and part
    const std::string* parameter;
    bool on_the_face; // follows the face's rounded surface, or is a flat sheet behind the head
    double depth_in_front, depth_behind; // face widths in front of that surface
    double reach_in_front, reach_behind; // how far it swings, face widths
    int turn_rows;
};
const HairKind kHairKinds[] = {
    {"HairFront", &kHairFront, true, 0.085, 0.085, 0.09, 0.09, 5},
    {"HairSide", &kHairSide, true, 0.065, -0.06, 0.13, 0.09, 6},
    {"HairBack", &kHairBack, false, -0.125, -0.125, 0.12, 0.12, 6},
};

} // namespace

gen::Rig make_rig(const art::Artwork& artwork, const RigFile& rig_file,
                  std::vector<std::string>& warnings) {
    const Cast cast(artwork.layers(), rig_file.layers, warnings);
    const Guides guides(artwork, warnings);
    const std::string* face_layer = cast.find("Face");
    if (!face_layer)
        throw std::runtime_error("the art has no Face layer: every character needs one (other "
                                 "names taken for it: Head)");

    gen::Rig rig;
    rig.parameters = {
        {kAngleX, -30, 0, 30},
        {kAngleY, -30, 0, 30},
        {kAngleZ, -30, 0, 30},
        {kBodyAngleX, -10, 0, 10},
        {kBreath, 0, 0, 1},
        {"ParamEyeLOpen", 0, 1, 1},
        {"ParamEyeLSmile", 0, 0, 1},
        {"ParamEyeROpen", 0, 1, 1},
        {"ParamEyeRSmile", 0, 0, 1},
        {kEyeBallX, -1, 0, 1},
        {kEyeBallY, -1, 0, 1},
        {"ParamBrowLY", -1, 0, 1},
        {"ParamBrowRY", -1, 0, 1},
        {"ParamBrowLAngle", -1, 0, 1},
        {"ParamBrowRAngle", -1, 0, 1},
        {kMouthForm, -1, 0, 1},
        {kMouthOpen, 0, 0, 1},
        {kMouthShape, -1, 0, 1},
        {kCheek, 0, 0, 1},
        {kHairFront, -1, 0, 1},
        {kHairSide, -1, 0, 1},
        {kHairBack, -1, 0, 1},
    };
    rig.parts = {
        {"PartBody", ""},
        {"PartHead", "PartBody"},
        {"PartEyeL", "PartHead"},
        {"PartEyeR", "PartHead"},
        {"PartBrows", "PartHead"},
        {"PartMouth", "PartHead"},
        {"PartHairFront", "PartHead"},
        {"PartHairSide", "PartHead"},
        {"PartHairBack", "PartHead"},
        {"PartAccessories", "PartHead"},
    };

    // ---- The art's measures: the face's box and width scale every distance below.
    const cv::Size2d canvas = artwork.canvas();
    const cv::Rect2d face_box = artwork.bounds(*face_layer);
    const double unit = face_box.width;
    const Pt face_middle = centre_of(face_box);
    const auto pivot_point = [&](const std::string& id, Pt estimate, const std::string& how) {
        const auto given = rig_file.pivots.find(id);
        return given != rig_file.pivots.end() ? given->second : guides.point(id, estimate, how);
    };
    const Pt pivot = pivot_point("head-pivot", {face_middle.x, face_box.br().y + 0.1 * unit},
                                 "the head tilts about a point under the face's middle");
    const Pt centre =
        guides.point("face-centre", {face_middle.x, face_box.y + 0.56 * face_box.height},
                     "the head turns around a point a little below the face's "
                     "middle");
    const FaceSolid solid{centre, 0.54 * face_box.width, 0.586 * face_box.height, unit};
    const std::vector<double> angles = keys3(30);
    const std::vector<Axis> turn_axes = {{kAngleX, angles}, {kAngleY, angles}};
    const std::size_t face_order = cast.order(*face_layer);

    // ---- Deformers, parents first.
    Deformer body = deformer(Deformer::Kind::warp, "BodyWarp", "", "PartBody");
    body.axes = {{kBodyAngleX, keys3(10)}, {kBreath, {0, 1}}};
    body.rect = {0, 0, canvas.width, canvas.height};
    body.columns = 4;
    body.rows = 4;
    // The upper body leans with ParamBodyAngleX and rises as it breathes; the bottom edge stays.
    const std::string* body_layer = cast.find("Body");
    const double shoulders =
        body_layer ? artwork.bounds(*body_layer).y + 0.17 * artwork.bounds(*body_layer).height
                   : canvas.height * 0.75;
    body.move = [=](Pt p, const Pose& pose) {
        const double upper = 1 - smoothstep(shoulders, canvas.height, p.y) * 0.8;
        const double lean = pose.at(kBodyAngleX) / 10;
        const double breath = pose.at(kBreath);
        return Pt(p.x + 0.035 * unit * lean * upper,
                  p.y - 0.00877 * unit * breath * (1 - smoothstep(shoulders, canvas.height, p.y)));
    };
    rig.deformers.push_back(body);

    Deformer tilt = deformer(Deformer::Kind::rotation, "HeadTilt", "BodyWarp", "PartHead");
    tilt.axes = {{kAngleZ, angles}};
    tilt.origin = pivot;
    tilt.turn = [=](const Pose& pose) {
        return gen::Turn{pivot, pose.at(kAngleZ) / 30 * kTilt, 1};
    };
    rig.deformers.push_back(tilt);

    // Turning warps: each group of layers is a surface at its own depth, so that the front hair
    // moves more than the face and the back hair less. Each covers its layers with a margin.
    const double margin = 0.06 * unit;
    const auto turning = [&](std::string id, std::string part, cv::Rect2d rect, int rows,
                             std::function<double(Pt)> depth) {
        Deformer d = deformer(Deformer::Kind::warp, std::move(id), "HeadTilt", std::move(part));
        d.axes = turn_axes;
        d.rect = grown(rect, margin);
        d.columns = 6;
        d.rows = rows;
        d.move = [=](Pt p, const Pose& pose) { return turned(p, depth(p), centre, pose); };
        return d;
    };

    // The face and everything on it.
    cv::Rect2d head_box = face_box | cv::Rect2d(pivot, cv::Size2d(0, 0));
    for (const char* role : {"EarL", "EarR"})
        if (const std::string* ear = cast.find(role))
            head_box |= artwork.bounds(*ear);
    rig.deformers.push_back(
        turning("FaceTurn", "PartHead", head_box, 6, [=](Pt p) { return solid.depth(p); }));

    // Hair: every layer named Hair..., grouped by its name (Front, Side, Back) or else by whether
    // it is drawn behind the face.
    struct HairLayers {
        std::vector<std::string> layers;
        cv::Rect2d box;
        std::string sway; // its deformer, once made
    };
    std::map<HairGroup, HairLayers> hair;
    for (const std::string& layer : cast.hair()) {
        const std::string name = lower(cast.hair_name(layer));
        const HairGroup group = name.find("side") != std::string::npos    ? HairGroup::side
                                : name.find("back") != std::string::npos  ? HairGroup::back
                                : name.find("front") != std::string::npos ? HairGroup::front
                                : cast.order(layer) < face_order          ? HairGroup::back
                                                                          : HairGroup::front;
        HairLayers& h = hair[group];
        h.box = h.layers.empty() ? artwork.bounds(layer) : h.box | artwork.bounds(layer);
        h.layers.push_back(layer);
    }
    for (auto& [group, h] : hair) {
        const HairKind& kind = kHairKinds[int(group)];
        // What lies in front of the face (drawn after it) stands out; what lies behind, back.
        std::vector<std::pair<double, bool>> sides; // a layer's middle x, and whether in front
        for (const std::string& layer : h.layers)
            sides.emplace_back(centre_of(artwork.bounds(layer)).x, cast.order(layer) > face_order);
        const auto in_front = [sides](Pt p) {
            const auto nearest = std::min_element(sides.begin(), sides.end(), [p](auto a, auto b) {
                return std::abs(a.first - p.x) < std::abs(b.first - p.x);
            });
            return nearest->second;
        };
        const std::string turn_id = std::string(kind.name) + "Turn";
        const std::string part = std::string("Part") + kind.name;
        const auto given_depth = rig_file.depths.find(kind.name);
        const std::optional<double> depth = given_depth == rig_file.depths.end()
                                                ? std::nullopt
                                                : std::optional(given_depth->second);
        rig.deformers.push_back(turning(turn_id, part, h.box, kind.turn_rows, [=](Pt p) {
            return (kind.on_the_face ? solid.depth(p) : 0) +
                   unit * depth.value_or(in_front(p) ? kind.depth_in_front : kind.depth_behind);
        }));
        // It swings from its roots, a tenth of the way down, most at its tips.
        const double root = h.box.y + 0.1 * h.box.height, tip = h.box.y + 0.96 * h.box.height;
        h.sway = std::string(kind.name) + "Sway";
        Deformer sway = deformer(Deformer::Kind::warp, h.sway, turn_id, part);
        const std::string parameter = *kind.parameter;
        sway.axes = {{parameter, keys3(1)}};
        sway.rect = rig.deformer(turn_id).rect;
        sway.columns = 4;
        sway.rows = 6;
        const double strength = rig_file.sway;
        sway.move = [=](Pt p, const Pose& pose) {
            const double reach =
                strength * unit * (in_front(p) ? kind.reach_in_front : kind.reach_behind);
            return swung(p, pose.at(parameter), reach, root, tip);
        };
        rig.deformers.push_back(sway);
    }

    // ---- Layers
    const auto layer = [&](std::string id, std::string parent, std::string part, double spacing) {
        Layer l;
        l.id = std::move(id);
        l.parent = std::move(parent);
        l.part = std::move(part);
        l.spacing = spacing;
        rig.layers.push_back(l);
        return &rig.layers.back();
    };
    rig.layers.reserve(artwork.layers().size()); // the pointers below stay valid

    for (const auto& [group, h] : hair)
        for (const std::string& id : h.layers) {
            const cv::Rect2d b = artwork.bounds(id);
            const double spacing = group == HairGroup::back ? 44 : 30;
            // Small pieces (pins, bows) get a finer mesh.
            layer(id, h.sway, std::string("Part") + kHairKinds[int(group)].name,
                  std::min(spacing, std::max(10.0, std::min(b.width, b.height) / 3.4)));
        }

    // The neck's top follows the head; its base stays with the body.
    if (const std::string* neck_layer = cast.find("Neck")) {
        Layer* neck = layer(*neck_layer, "BodyWarp", "PartBody", 26);
        neck->axes = {{kAngleX, angles}, {kAngleY, angles}, {kAngleZ, angles}};
        const double neck_base = pivot.y + 0.25 * unit, neck_top = pivot.y - 0.15 * unit;
        auto head = std::make_shared<gen::Rig>();
        head->deformers = rig.deformers; // all of them by now
        neck->move = [head, neck_base, neck_top](Pt p, const Pose& pose) {
            const double w = smoothstep(neck_base, neck_top, p.y);
            const Pt moved = gen::place(*head, "FaceTurn", p, pose, "BodyWarp");
            return p + (moved - p) * w;
        };
    }
    if (body_layer)
        layer(*body_layer, "BodyWarp", "PartBody", 56);

    // ---- The face
    Layer* face = layer(*face_layer, "FaceTurn", "PartHead", 30);

    // The ears sit at the sides of the head, behind the face's edge. Turned away from the viewer,
    // an ear slides in behind the face by its width, and fades once mostly hidden. An ear that a
    // lock drawn in front of it mostly covers moves with the lock, so it never peeks out.
    for (const char* role : {"EarL", "EarR"}) {
        const std::string* id = cast.find(role);
        if (!id)
            continue;
        const cv::Rect2d ear_box = artwork.bounds(*id);
        const double side = centre_of(ear_box).x > centre.x ? 1 : -1;
        const double tuck = 0.9 * ear_box.width;
        std::string parent = "FaceTurn";
        for (const auto& [group, h] : hair)
            for (const std::string& lock : h.layers)
                if (cast.order(lock) > cast.order(*id) &&
                    (artwork.bounds(lock) & ear_box).area() > 0.6 * ear_box.area())
                    parent = h.sway;
        Layer* ear = layer(*id, parent, "PartHead", 14);
        ear->axes = {{kAngleX, {-30, -10, 0, 10, 30}}};
        const auto away = [side](const Pose& pose) {
            return clamp01(side * pose.at(kAngleX) / 30);
        };
        ear->move = [=](Pt p, const Pose& pose) { return p - Pt(side * tuck * away(pose), 0); };
        ear->opacity = [=](const Pose& pose) { return 1 - smoothstep(1.0 / 3, 1, away(pose)); };
    }
    if (const std::string* nose = cast.find("Nose"))
        layer(*nose, "FaceTurn", "PartHead", 10);
    if (const std::string* id = cast.find("Cheeks")) {
        Layer* cheeks = layer(*id, "FaceTurn", "PartHead", 30);
        cheeks->axes = {{kCheek, {0, 1}}};
        cheeks->opacity = [](const Pose& pose) { return 0.5 + 0.5 * pose.at(kCheek); };
    }
    if (const std::string* id = cast.find("CheekLines")) {
        Layer* lines = layer(*id, "FaceTurn", "PartHead", 14);
        lines->axes = {{kCheek, {0, 0.5, 1}}};
        lines->opacity = [](const Pose& pose) { return smoothstep(0.5, 1, pose.at(kCheek)); };
    }

    // The mouth: its opening's edges are guides, or else the inside's top and bottom edges.
    const std::string* inside_layer = cast.find("MouthInside");
    std::optional<Mouth> mouth;
    if (inside_layer || guides.has("mouth-top")) {
        const auto edge = [&](bool top) {
            return [&, top] {
                if (!inside_layer)
                    throw std::runtime_error("no guide mouth-" +
                                             std::string(top ? "top" : "bottom") +
                                             " and no MouthInside to measure it from");
                return guides.edge(*inside_layer, top);
            };
        };
        Mouth fitted{guides.line("mouth-top", edge(true), "measured from the mouth's inside"),
                     guides.line("mouth-bottom", edge(false), "measured from the mouth's inside")};
        fitted.middle = (fitted.top.left() + fitted.top.right()) / 2;
        fitted.half_width = (fitted.top.right() - fitted.top.left()) / 2;
        fitted.depth = fitted.bottom(fitted.middle) - fitted.top(fitted.middle);
        fitted.chin = face_box.br().y;
        fitted.unit = unit;
        const std::string* lip = cast.find("LipLower");
        fitted.lip_rest = lip ? centre_of(artwork.bounds(*lip)).y - 0.0025 * unit
                              : fitted.bottom(fitted.middle) + 0.025 * unit;
        mouth = fitted;
    } else {
        warnings.push_back("no MouthInside layer and no mouth guides: the mouth will not move");
    }

    if (mouth) {
        const Mouth shape = *mouth;
        face->axes = {{kMouthOpen, {0, 1}}};
        face->move = [shape](Pt p, const Pose& pose) { return move_jaw(shape, p, pose); };
        const std::vector<Axis> mouth_axes = {
            {kMouthOpen, {0, 0.5, 1}}, {kMouthForm, keys3(1)}, {kMouthShape, keys3(1)}};
        const auto mouth_layer = [&](const char* role, double spacing, auto move) -> Layer* {
            const std::string* id = cast.find(role);
            if (!id)
                return nullptr;
            Layer* l = layer(*id, "FaceTurn", "PartMouth", spacing);
            l->axes = mouth_axes;
            l->move = [shape, move](Pt p, const Pose& pose) { return move(shape, p, pose); };
            if (inside_layer && role != std::string("MouthInside") &&
                role != std::string("LipUpper") && role != std::string("LipLower"))
                l->masks = {*inside_layer};
            return l;
        };
        if (Layer* inside =
                mouth_layer("MouthInside", 8, [](const Mouth& m, Pt p, const Pose& pose) {
                    return move_mouth_inside(m, p, pose);
                }))
            inside->double_sided = false;
        mouth_layer("Teeth", 8, [](const Mouth& m, Pt p, const Pose& pose) {
            return move_mouth_inside(m, p, pose, 0.5 + 0.5 * pose.at(kMouthOpen));
        });
        mouth_layer("Tongue", 9, move_tongue);
        mouth_layer("LipUpper", 6, move_upper_lip);
        mouth_layer("LipLower", 6, move_lower_lip);
    }

    for (const std::string n : {"L", "R"}) {
        const std::string part = "PartEye" + n;
        const std::string* white_layer = cast.find("EyeWhite" + n);
        std::optional<Eye> eye;
        if (white_layer || guides.has("eye" + n + "-upper")) {
            const auto edge = [&](bool top) {
                return [&, top] {
                    if (!white_layer)
                        throw std::runtime_error("no guides for eye " + n + " and no EyeWhite" + n +
                                                 " to measure them from");
                    return guides.edge(*white_layer, top);
                };
            };
            Profile upper = guides.line("eye" + n + "-upper", edge(true),
                                        "measured from the eye white's top edge");
            Profile lower = guides.line("eye" + n + "-lower", edge(false),
                                        "measured from the eye white's bottom edge");
            Profile shut = guides.line(
                "eye" + n + "-shut",
                [&] {
                    art::Polyline line;
                    const double x0 = std::max(upper.left(), lower.left()),
                                 x1 = std::min(upper.right(), lower.right());
                    for (int i = 0; i <= 16; ++i) {
                        const double x = mix(x0, x1, i / 16.0);
                        line.emplace_back(x, mix(upper(x), lower(x), 0.8));
                    }
                    return Profile(line);
                },
                "the lids meet four fifths of the way down the opening");
            eye = Eye{n, upper, lower, shut, 0.0075 * unit};
        }
        const auto eye_layer = [&](const std::string& role, double spacing) -> Layer* {
            const std::string* id = cast.find(role);
            return id ? layer(*id, "FaceTurn", part, spacing) : nullptr;
        };
        if (eye) {
            const Eye e = *eye;
            const std::vector<Axis> lid_axes = {{e.open_id(), {0, 1}}, {e.smile_id(), {0, 1}}};
            // Shut, the white folds to a line that would still show as a hairline: what shows
            // through the opening fades out over the last bit of the closing.
            const std::string open_id = e.open_id();
            const auto fading = [open_id](const Pose& pose) {
                return smoothstep(0, kFadeBelow, pose.at(open_id));
            };
            if (Layer* white = eye_layer("EyeWhite" + n, 9)) {
                white->axes = {{e.open_id(), {0, kFadeBelow, 1}}, {e.smile_id(), {0, 1}}};
                white->move = [e](Pt p, const Pose& pose) { return move_eye_white(e, p, pose); };
                white->opacity = fading;
                white->double_sided = false;
            }
            // The iris looks about, within the white that masks it, and stays as the lid comes
            // down over it. The shine folds with the white, so that half closed it stays clear
            // of the lashes rather than showing as a pale rim under them.
            const double eye_width = e.upper.right() - e.upper.left();
            for (const char* what : {"Iris", "Highlight"}) {
                const bool iris = what == std::string("Iris");
                Layer* l = eye_layer(what + n, iris ? 11 : 14);
                if (!l)
                    continue;
                l->axes = {{kEyeBallX, keys3(1)},
                           {kEyeBallY, keys3(1)},
                           {e.open_id(), {0, kFadeBelow, 1}}};
                if (!iris)
                    l->axes.push_back({e.smile_id(), {0, 1}});
                l->opacity = fading;
                if (white_layer)
                    l->masks = {*white_layer};
                const Pt look = Pt(0.13 * eye_width, 0.08 * eye_width) * (iris ? 1.0 : 0.55);
                l->move = [e, iris, look](Pt p, const Pose& pose) {
                    const Pt looking =
                        p + Pt(look.x * pose.at(kEyeBallX), -look.y * pose.at(kEyeBallY));
                    return iris ? looking : move_eye_white(e, looking, pose);
                };
            }
            if (Layer* upper = eye_layer("LidUpper" + n, 7)) {
                upper->axes = lid_axes;
                upper->move = [e](Pt p, const Pose& pose) { return move_upper_lid(e, p, pose); };
            }
            if (Layer* lower = eye_layer("LashLower" + n, 7)) {
                lower->axes = lid_axes;
                lower->move = [e](Pt p, const Pose& pose) { return move_lower_lid(e, p, pose); };
            }
        } else {
            for (const std::string role : {"Iris", "Highlight", "LidUpper", "LashLower"})
                if (eye_layer(role + n, 10))
                    warnings.push_back(role + n +
                                       " has no eye white or eye guides to move with: "
                                       "it stays as drawn");
        }

        // Brows rise and fall, and tilt: a positive angle raises the outer end. They rise further
        // than they fall, which would press them onto the lids.
        if (const std::string* brow = cast.find("Brow" + n)) {
            const cv::Rect2d b = artwork.bounds(*brow);
            const Pt pivot_brow = centre_of(b);
            const double side = pivot_brow.x > centre.x ? 1 : -1;
            const double rise = 0.06 * unit, fall = 0.0226 * unit; // at ParamBrowY = ±1
            constexpr double kTurn = 18;                           // degrees, at ±1
            Layer* l = layer(*brow, "FaceTurn", "PartBrows", 10);
            const std::string y_id = "ParamBrow" + n + "Y", angle_id = "ParamBrow" + n + "Angle";
            l->axes = {{y_id, keys3(1)}, {angle_id, keys3(1)}};
            l->move = [=](Pt p, const Pose& pose) {
                const double a = side * pose.at(angle_id) * kTurn * kPi / 180;
                const Pt d = p - pivot_brow;
                const Pt r(d.x * std::cos(a) + d.y * std::sin(a),
                           -d.x * std::sin(a) + d.y * std::cos(a));
                const double y = pose.at(y_id);
                return pivot_brow + r + Pt(0, -(y > 0 ? rise : fall) * y);
            };
        }
    }

    // ---- Anything else (glasses, hats, bows, earrings, a tail) follows what it overlaps most:
    // the head, or the body.
    const cv::Rect2d body_box =
        body_layer ? artwork.bounds(*body_layer)
                   : cv::Rect2d(0, face_box.br().y, canvas.width, canvas.height - face_box.br().y);
    for (const std::string& id : cast.extras()) {
        const cv::Rect2d b = artwork.bounds(id);
        const std::string attached = cast.attached(id);
        const bool on_head =
            attached.empty() ? (b & head_box).area() >= (b & body_box).area() : attached == "head";
        const double spacing = std::clamp(std::min(b.width, b.height) / 3.4, 8.0, 30.0);
        layer(id, on_head ? "FaceTurn" : "BodyWarp", on_head ? "PartAccessories" : "PartBody",
              spacing);
        if (attached.empty())
            warnings.push_back("the layer " + id +
                               " is not one the convention names: it follows the " +
                               (on_head ? "head" : "body"));
    }
    return rig;
}

} // namespace rig

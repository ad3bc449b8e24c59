#include "sample_rig.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

namespace sample {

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

Profile guide_line(const art::Artwork& artwork, const std::string& id) {
    const auto lines = artwork.outline(id);
    try {
        if (lines.size() != 1)
            throw std::runtime_error("must be one open line");
        return Profile(lines.front());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("the guide " + id + " " + e.what());
    }
}

Pt guide_point(const art::Artwork& artwork, const std::string& id) {
    const auto lines = artwork.outline(id);
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (const auto& line : lines)
        for (Pt p : line) {
            x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
            x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
        }
    return {(x0 + x1) / 2, (y0 + y1) / 2};
}

// ---------------------------------------------------------------------------------------------
// The head: turning it left and right, up and down

constexpr double kYaw = 18;     // degrees at ParamAngleX = ±30
constexpr double kPitch = 12;   // degrees at ParamAngleY = ±30
constexpr double kTilt = 12;    // degrees at ParamAngleZ = ±30
constexpr double kEarTuck = 52; // how far an ear slides in behind the face, turned away: its width

// The face as a rounded solid around `centre`: how far in front of the turning axis a point is.
double face_depth(Pt p, Pt centre) {
    const double dx = (p.x - centre.x) / 215, dy = (p.y - centre.y) / 265;
    return 40 + 110 * std::max(0.0, 1 - dx * dx - dy * dy);
}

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
    int side;         // +1 on the right of the picture
    Profile upper, lower, shut;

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
        const double arch = chord - (shut(x) - chord) * 1.1 - 3;
        return mix(shut(x), arch, smile);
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
// corners rise in a smile and fall in a frown (ParamMouthForm) however open it is.

struct Mouth {
    Profile top, bottom;
    double middle = 0, half_width = 0;
    double depth = 0; // of the opening, in the middle, as drawn
    double chin = 0;  // the face's lowest point

    static constexpr double kClosedWidth = 0.62; // of the open width
    static constexpr double kJawDrop = 14;       // canvas units, at ParamMouthOpenY = 1
};

double mouth_u(const Mouth& m, double x) {
    return std::clamp((x - m.middle) / m.half_width, -1.2, 1.2);
}

struct MouthPose {
    double open, form, round, spread, frown, width, height, lift;
    MouthPose(const Pose& pose)
        : open(pose.at(kMouthOpen)), form(pose.at(kMouthForm)),
          round(std::max(0.0, -pose.at(kMouthShape))), spread(std::max(0.0, pose.at(kMouthShape))),
          frown(std::max(0.0, -form)),
          width((Mouth::kClosedWidth + (1 - Mouth::kClosedWidth) * std::sqrt(open)) *
                (1 + 0.06 * form) * (1 - 0.4 * round) * (1 + 0.25 * spread)),
          height(0.04 + 0.96 * open), lift(-3 * open) {}

    // A smile raises the corners, a frown lowers them; u is -1 and 1 at the open corners.
    [[nodiscard]] double corner_rise(double u) const {
        return -form * 9 * std::min(1.0, u * u) * (1 - 0.4 * open);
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
    const MouthPose mp(pose);
    const double stretch = std::max(squeeze_floor, mp.stretch(m, p.x));
    return {mp.x(m, p.x), mp.top(m, p.x) + (p.y - m.top(p.x)) * stretch};
}

// Where the open mouth's bottom edge is now, under the point x of the art.
double mouth_bottom_now(const Mouth& m, double x, const Pose& pose) {
    const MouthPose mp(pose);
    return mp.top(m, x) + mp.height * mp.depth(m, x);
}

Pt move_tongue(const Mouth& m, Pt p, const Pose& pose) {
    const MouthPose mp(pose);
    const double below = p.y - m.bottom(p.x);
    return {mp.x(m, p.x), mouth_bottom_now(m, p.x, pose) + below * (0.5 + 0.5 * mp.open)};
}

Pt move_upper_lip(const Mouth& m, Pt p, const Pose& pose) {
    const MouthPose mp(pose);
    return {mp.x(m, p.x), p.y - m.top(p.x) + mp.top(m, p.x)};
}

Pt move_lower_lip(const Mouth& m, Pt p, const Pose& pose) {
    const MouthPose mp(pose);
    const double rest = m.bottom(m.middle) + 10; // where the art has it
    const double now = mouth_bottom_now(m, m.middle, pose) + 6 + 5 * (1 - mp.open);
    const double width = (0.8 + 0.2 * mp.open) * (1 - 0.3 * mp.round) * (1 + 0.1 * mp.spread);
    return {m.middle + (p.x - m.middle) * width,
            p.y - rest + now + mp.corner_rise(mouth_u(m, p.x)) * 0.3};
}

// The chin follows the open mouth down; the face above the mouth stays.
Pt move_jaw(const Mouth& m, Pt p, const Pose& pose) {
    const double weight = smoothstep(m.top(m.middle) - 10, m.chin - 6, p.y);
    return {p.x, p.y + Mouth::kJawDrop * pose.at(kMouthOpen) * weight};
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

} // namespace

gen::Rig make_rig(const art::Artwork& artwork) {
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

    const cv::Size2d canvas = artwork.canvas();
    const Pt pivot = guide_point(artwork, "head-pivot");
    const Pt centre = guide_point(artwork, "face-centre");
    const std::vector<double> angles = keys3(30);
    const std::vector<Axis> turn_axes = {{kAngleX, angles}, {kAngleY, angles}};

    // ---- Deformers, parents first.
    Deformer body = deformer(Deformer::Kind::warp, "BodyWarp", "", "PartBody");
    body.axes = {{kBodyAngleX, keys3(10)}, {kBreath, {0, 1}}};
    body.rect = {0, 0, canvas.width, canvas.height};
    body.columns = 4;
    body.rows = 4;
    // The upper body leans with ParamBodyAngleX and rises as it breathes; the bottom edge stays.
    const double shoulders = canvas.height * 0.75;
    body.move = [=](Pt p, const Pose& pose) {
        const double upper = 1 - smoothstep(shoulders, canvas.height, p.y) * 0.8;
        const double lean = pose.at(kBodyAngleX) / 10;
        const double breath = pose.at(kBreath);
        return Pt(p.x + 14 * lean * upper,
                  p.y - 3.5 * breath * (1 - smoothstep(shoulders, canvas.height, p.y)));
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
    // moves more than the face and the back hair less.
    const auto turning = [&](std::string id, std::string part, cv::Rect2d rect, int columns,
                             int rows, std::function<double(Pt)> depth) {
        Deformer d = deformer(Deformer::Kind::warp, std::move(id), "HeadTilt", std::move(part));
        d.axes = turn_axes;
        d.rect = rect;
        d.columns = columns;
        d.rows = rows;
        d.move = [=](Pt p, const Pose& pose) { return turned(p, depth(p), centre, pose); };
        return d;
    };
    // Swinging warps under them, for the hair that physics moves.
    const auto swinging = [&](std::string id, std::string parent, std::string part,
                              const std::string& parameter, std::function<double(Pt)> reach,
                              double root, double tip) {
        const Deformer& above = rig.deformer(parent);
        Deformer d =
            deformer(Deformer::Kind::warp, std::move(id), std::move(parent), std::move(part));
        d.axes = {{parameter, keys3(1)}};
        d.rect = above.rect;
        d.columns = 4;
        d.rows = 6;
        d.move = [=](Pt p, const Pose& pose) {
            return swung(p, pose.at(parameter), reach(p), root, tip);
        };
        return d;
    };

    rig.deformers.push_back(turning("FaceTurn", "PartHead", {256, 176, 512, 544}, 6, 6,
                                    [=](Pt p) { return face_depth(p, centre); }));
    rig.deformers.push_back(turning("HairFrontTurn", "PartHairFront", {256, 112, 512, 400}, 6, 5,
                                    [=](Pt p) { return face_depth(p, centre) + 34; }));
    rig.deformers.push_back(swinging(
        "HairFrontSway", "HairFrontTurn", "PartHairFront", kHairFront, [](Pt) { return 36.0; }, 170,
        480));
    // The lock on the left of the picture hangs in front of the cheek; the other is tucked
    // behind the ear.
    rig.deformers.push_back(
        turning("HairSideTurn", "PartHairSide", {240, 272, 544, 512}, 6, 6,
                [=](Pt p) { return face_depth(p, centre) + (p.x < centre.x ? 26 : -24); }));
    rig.deformers.push_back(swinging(
        "HairSideSway", "HairSideTurn", "PartHairSide", kHairSide,
        [=](Pt p) { return p.x < centre.x ? 52.0 : 36.0; }, 320, 750));
    rig.deformers.push_back(turning("HairBackTurn", "PartHairBack", {224, 120, 576, 664}, 6, 6,
                                    [](Pt) { return -50.0; }));
    rig.deformers.push_back(swinging(
        "HairBackSway", "HairBackTurn", "PartHairBack", kHairBack, [](Pt) { return 48.0; }, 220,
        745));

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
    rig.layers.reserve(64); // the pointers below stay valid

    layer("HairBack", "HairBackSway", "PartHairBack", 44);
    layer("HairSideL", "HairSideSway", "PartHairSide", 30);
    layer("HairSideR", "HairSideSway", "PartHairSide", 30);
    layer("HairFront", "HairFrontSway", "PartHairFront", 30);
    layer("HairPins", "HairFrontSway", "PartAccessories", 16);
    // The hair's shadows on the face darken what is under them (they multiply, as the art says).
    // The art already clips them to the face, which is enough where they show: a mask would cost
    // a pass each frame.
    layer("HairShadowFront", "HairFrontSway", "PartHairFront", 30);
    layer("HairShadowSide", "HairSideSway", "PartHairSide", 30);

    // The neck's top follows the head; its base stays with the body.
    Layer* neck = layer("Neck", "BodyWarp", "PartBody", 26);
    neck->axes = {{kAngleX, angles}, {kAngleY, angles}, {kAngleZ, angles}};
    const double neck_base = pivot.y + 100;
    auto head = std::make_shared<gen::Rig>();
    head->deformers = rig.deformers; // all of them by now
    neck->move = [head, pivot, neck_base](Pt p, const Pose& pose) {
        const double w = smoothstep(neck_base, pivot.y - 60, p.y);
        const Pt moved = gen::place(*head, "FaceTurn", p, pose, "BodyWarp");
        return p + (moved - p) * w;
    };
    layer("Body", "BodyWarp", "PartBody", 56);

    // ---- The face
    Mouth mouth{guide_line(artwork, "mouth-top"), guide_line(artwork, "mouth-bottom")};
    mouth.middle = (mouth.top.left() + mouth.top.right()) / 2;
    mouth.half_width = (mouth.top.right() - mouth.top.left()) / 2;
    mouth.depth = mouth.bottom(mouth.middle) - mouth.top(mouth.middle);
    mouth.chin = artwork.bounds("Face").br().y;

    Layer* face = layer("Face", "FaceTurn", "PartHead", 30);
    face->axes = {{kMouthOpen, {0, 1}}};
    face->move = [mouth](Pt p, const Pose& pose) { return move_jaw(mouth, p, pose); };
    // The ears sit at the sides of the head, behind the face's edge. Turned away from the viewer,
    // an ear slides in behind the face, and fades once mostly hidden. The one on the left of the
    // picture is covered by the lock hanging in front of it, so it moves with the lock and never
    // peeks out from under it.
    for (const auto& [id, parent] : {std::pair{"EarL", "FaceTurn"}, {"EarR", "HairSideSway"}}) {
        const double side = id == std::string("EarL") ? 1 : -1;
        Layer* ear = layer(id, parent, "PartHead", 14);
        ear->axes = {{kAngleX, {-30, -10, 0, 10, 30}}};
        const auto away = [side](const Pose& pose) {
            return clamp01(side * pose.at(kAngleX) / 30);
        };
        ear->move = [=](Pt p, const Pose& pose) { return p - Pt(side * kEarTuck * away(pose), 0); };
        ear->opacity = [=](const Pose& pose) { return 1 - smoothstep(1.0 / 3, 1, away(pose)); };
    }
    layer("Nose", "FaceTurn", "PartHead", 10);
    Layer* cheeks = layer("Cheeks", "FaceTurn", "PartHead", 30);
    cheeks->axes = {{kCheek, {0, 1}}};
    cheeks->opacity = [](const Pose& pose) { return 0.5 + 0.5 * pose.at(kCheek); };
    Layer* lines = layer("CheekLines", "FaceTurn", "PartHead", 14);
    lines->axes = {{kCheek, {0, 0.5, 1}}};
    lines->opacity = [](const Pose& pose) { return smoothstep(0.5, 1, pose.at(kCheek)); };

    const std::vector<Axis> mouth_axes = {
        {kMouthOpen, {0, 0.5, 1}}, {kMouthForm, keys3(1)}, {kMouthShape, keys3(1)}};
    const auto mouth_layer = [&](const char* id, double spacing, auto move) {
        Layer* l = layer(id, "FaceTurn", "PartMouth", spacing);
        l->axes = mouth_axes;
        l->move = [mouth, move](Pt p, const Pose& pose) { return move(mouth, p, pose); };
        return l;
    };
    Layer* inside = mouth_layer("MouthInside", 8, [](const Mouth& m, Pt p, const Pose& pose) {
        return move_mouth_inside(m, p, pose);
    });
    inside->double_sided = false;
    mouth_layer("Teeth", 8, [](const Mouth& m, Pt p, const Pose& pose) {
        return move_mouth_inside(m, p, pose, 0.5 + 0.5 * pose.at(kMouthOpen));
    })->masks = {"MouthInside"};
    mouth_layer("Tongue", 9, move_tongue)->masks = {"MouthInside"};
    mouth_layer("LipUpper", 6, move_upper_lip);
    mouth_layer("LipLower", 6, move_lower_lip);

    for (int side : {+1, -1}) {
        const std::string n = side > 0 ? "L" : "R";
        const Eye eye{n, side, guide_line(artwork, "eye" + n + "-upper"),
                      guide_line(artwork, "eye" + n + "-lower"),
                      guide_line(artwork, "eye" + n + "-shut")};
        const std::string part = "PartEye" + n;
        const std::vector<Axis> lid_axes = {{eye.open_id(), {0, 1}}, {eye.smile_id(), {0, 1}}};
        // Shut, the white folds to a line that would still show as a hairline: what shows
        // through the opening fades out over the last bit of the closing.
        const std::string open_id = eye.open_id();
        const auto fading = [open_id](const Pose& pose) {
            return smoothstep(0, kFadeBelow, pose.at(open_id));
        };
        Layer* white = layer("EyeWhite" + n, "FaceTurn", part, 9);
        white->axes = {{eye.open_id(), {0, kFadeBelow, 1}}, {eye.smile_id(), {0, 1}}};
        white->move = [eye](Pt p, const Pose& pose) { return move_eye_white(eye, p, pose); };
        white->opacity = fading;
        white->double_sided = false;
        // The iris stays as the lid comes down over it. The shine folds with the white, so that
        // half closed it stays clear of the lashes rather than showing as a pale rim under them.
        for (const char* what : {"Iris", "Highlight"}) {
            const bool iris = what == std::string("Iris");
            Layer* l = layer(what + n, "FaceTurn", part, iris ? 11 : 14);
            l->axes = {
                {kEyeBallX, keys3(1)}, {kEyeBallY, keys3(1)}, {eye.open_id(), {0, kFadeBelow, 1}}};
            if (!iris)
                l->axes.push_back({eye.smile_id(), {0, 1}});
            l->opacity = fading;
            l->masks = {"EyeWhite" + n};
            const double reach = iris ? 1.0 : 0.55;
            l->move = [eye, iris, reach](Pt p, const Pose& pose) {
                const Pt looking = p + Pt(13 * pose.at(kEyeBallX), -8 * pose.at(kEyeBallY)) * reach;
                return iris ? looking : move_eye_white(eye, looking, pose);
            };
        }
        Layer* upper = layer("LidUpper" + n, "FaceTurn", part, 7);
        upper->axes = lid_axes;
        upper->move = [eye](Pt p, const Pose& pose) { return move_upper_lid(eye, p, pose); };
        Layer* lower = layer("LashLower" + n, "FaceTurn", part, 7);
        lower->axes = lid_axes;
        lower->move = [eye](Pt p, const Pose& pose) { return move_lower_lid(eye, p, pose); };

        // Brows rise and fall, and tilt: a positive angle raises the outer end. They rise further
        // than they fall, which would press them onto the lids; raised, they show over the fringe.
        const std::string brow = "Brow" + n;
        const cv::Rect2d b = artwork.bounds(brow);
        const Pt pivot_brow = (b.tl() + b.br()) * 0.5;
        constexpr double kRise = 24, kFall = 9; // canvas units, at ParamBrowY = ±1
        constexpr double kTurn = 18;            // degrees, at ParamBrowAngle = ±1
        Layer* l = layer(brow, "FaceTurn", "PartBrows", 10);
        const std::string y_id = "ParamBrow" + n + "Y", angle_id = "ParamBrow" + n + "Angle";
        l->axes = {{y_id, keys3(1)}, {angle_id, keys3(1)}};
        l->move = [=](Pt p, const Pose& pose) {
            const double a = side * pose.at(angle_id) * kTurn * kPi / 180;
            const Pt d = p - pivot_brow;
            const Pt r(d.x * std::cos(a) + d.y * std::sin(a),
                       -d.x * std::sin(a) + d.y * std::cos(a));
            const double y = pose.at(y_id);
            return pivot_brow + r + Pt(0, -(y > 0 ? kRise : kFall) * y);
        };
    }
    return rig;
}

} // namespace sample

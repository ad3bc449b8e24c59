// Generates the sample character that Kelvaro ships with: its mesh file, its setting file and its
// texture atlas.
//
//   make_sample_model <output-dir> [--preview <file.png>]
//
// The character is data in this file: character() returns a list of layers, and each layer paints
// its own artwork (flat shapes and tapered strokes in canvas units), names the mesh grid that
// carries it, and says where each of its vertices goes for given parameter values. Everything else
// (rasterising, packing the atlas, fitting the meshes, sampling the keyforms and writing the files)
// is generic. To change the character, edit the layers; to add one, append it to the list.
//
// With --preview, the program also draws the model it built the way the runtime does (keyforms
// blended, textured triangles over a plain background) for a few poses, side by side.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace {

namespace fs = std::filesystem;

using Pt = cv::Point2d;
using Poly = std::vector<Pt>;

constexpr double kCanvasSize = 1024;
constexpr int kAtlasSize = 1024;
constexpr int kPadding = 4;     // texels around every layer in the atlas
constexpr int kSupersample = 4; // layers are painted this much finer, then averaged down

// ---------------------------------------------------------------------------------------------
// Small geometry helpers

double clamp01(double t) {
    return std::clamp(t, 0.0, 1.0);
}

double smoothstep(double edge0, double edge1, double x) {
    double t = clamp01((x - edge0) / (edge1 - edge0));
    return t * t * (3 - 2 * t);
}

Pt mix(Pt a, Pt b, double t) {
    return a + (b - a) * t;
}

// Builds an outline or a centre line from straight and curved pieces.
class Path {
  public:
    explicit Path(Pt start) : points_{start} {}

    Path& line(Pt to) {
        points_.push_back(to);
        return *this;
    }

    // A cubic Bézier from the current point.
    Path& curve(Pt c1, Pt c2, Pt to) {
        Pt from = points_.back();
        constexpr int kSteps = 24;
        for (int i = 1; i <= kSteps; ++i) {
            double t = double(i) / kSteps, s = 1 - t;
            points_.push_back(from * (s * s * s) + c1 * (3 * s * s * t) + c2 * (3 * s * t * t) +
                              to * (t * t * t));
        }
        return *this;
    }

    // A gentle arc to `to`, bulging `bend` units to the right of the direction of travel (with y
    // pointing down, "right" of travelling left to right is downwards).
    Path& bow(Pt to, double bend) {
        Pt from = points_.back();
        Pt d = to - from;
        Pt normal = Pt(-d.y, d.x) * (1 / std::max(1e-9, cv::norm(d)));
        Pt control = (from + to) * 0.5 + normal * (bend * 2);
        return curve(mix(from, control, 2.0 / 3), mix(to, control, 2.0 / 3), to);
    }

    Path& append(const Poly& more) {
        points_.insert(points_.end(), more.begin(), more.end());
        return *this;
    }

    [[nodiscard]] const Poly& points() const { return points_; }

  private:
    Poly points_;
};

Poly ellipse(Pt centre, double rx, double ry, double degrees = 0) {
    Poly out;
    double a = degrees * std::numbers::pi / 180;
    for (int i = 0; i < 96; ++i) {
        double t = 2 * std::numbers::pi * i / 96;
        Pt p(rx * std::cos(t), ry * std::sin(t));
        out.emplace_back(centre.x + p.x * std::cos(a) - p.y * std::sin(a),
                         centre.y + p.x * std::sin(a) + p.y * std::cos(a));
    }
    return out;
}

Poly shifted(Poly poly, Pt by) {
    for (Pt& p : poly)
        p += by;
    return poly;
}

Poly reversed(Poly poly) {
    std::reverse(poly.begin(), poly.end());
    return poly;
}

Poly joined(Poly a, const Poly& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Mirrors across the canvas's vertical centre line.
Pt mirrored(Pt p) {
    return {kCanvasSize - p.x, p.y};
}

// A shape symmetric about the centre line, from its right half drawn top to bottom.
Poly symmetric(const Poly& rightHalf) {
    Poly out = rightHalf;
    for (auto it = rightHalf.rbegin(); it != rightHalf.rend(); ++it)
        out.push_back(mirrored(*it));
    return out;
}

// The y of a curve that runs monotonically in x, at `x`; held at the end values beyond its ends.
double yAt(const Poly& curve, double x) {
    const Pt& first = curve.front();
    const Pt& last = curve.back();
    bool rising = last.x > first.x;
    if ((x <= first.x) == rising)
        return first.y;
    if ((x >= last.x) == rising)
        return last.y;
    for (std::size_t i = 1; i < curve.size(); ++i) {
        const Pt& a = curve[i - 1];
        const Pt& b = curve[i];
        if ((x - a.x) * (x - b.x) <= 0 && a.x != b.x)
            return a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x);
    }
    return last.y;
}

cv::Rect2d boundsOf(const Poly& poly) {
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (const Pt& p : poly) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

cv::Rect2d grown(cv::Rect2d r, double by) {
    return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

cv::Rect2d unite(cv::Rect2d a, cv::Rect2d b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return a | b;
}

// ---------------------------------------------------------------------------------------------
// Painting

struct Colour {
    float r, g, b;
};

constexpr Colour hex(std::uint32_t rgb) {
    return {float((rgb >> 16) & 255) / 255, float((rgb >> 8) & 255) / 255, float(rgb & 255) / 255};
}

// A coverage map (0 to 1) at the painter's resolution, and the canvas region it can touch.
struct Mask {
    cv::Mat cover; // CV_32F; empty while measuring
    cv::Rect2d bounds;
};

// Paints one layer. A measuring painter only tracks the region that the paint reaches, so that a
// layer's art can first be run to find its size and then run again to draw it.
class Painter {
  public:
    Painter() = default;

    // Paints the canvas region `box` at `scale` pixels per canvas unit into a raster of `size`.
    Painter(cv::Rect2d box, double scale, cv::Size size)
        : measuring_(false), box_(box), scale_(scale), image_(size, CV_32FC4, cv::Scalar::all(0)) {}

    [[nodiscard]] Mask shape(const Poly& outline) const {
        Mask m{{}, boundsOf(outline)};
        if (measuring_)
            return m;
        cv::Mat1b raster(image_.size(), uchar(0));
        std::vector<cv::Point> points;
        for (const Pt& p : outline)
            points.push_back(fixedPoint(p));
        cv::fillPoly(raster, std::vector{points}, 255, cv::LINE_AA, kShift);
        raster.convertTo(m.cover, CV_32F, 1.0 / 255);
        return m;
    }

    // A line of varying width: `width(t)` for t from 0 at the first point to 1 at the last.
    [[nodiscard]] Mask stroke(const Poly& line, const std::function<double(double)>& width) const {
        std::vector<double> along{0};
        for (std::size_t i = 1; i < line.size(); ++i)
            along.push_back(along.back() + cv::norm(line[i] - line[i - 1]));
        double widest = 0;
        for (double d : along)
            widest = std::max(widest, width(d / along.back()));
        Mask m{{}, grown(boundsOf(line), widest / 2)};
        if (measuring_)
            return m;
        // Stamp round brush marks close together; their union is a smooth stroke.
        cv::Mat1b raster(image_.size(), uchar(0));
        double step = 0.35 / scale_;
        for (std::size_t i = 1; i < line.size(); ++i) {
            double length = along[i] - along[i - 1];
            int stamps = std::max(1, int(std::ceil(length / step)));
            for (int k = 0; k <= stamps; ++k) {
                double f = double(k) / stamps;
                Pt p = mix(line[i - 1], line[i], f);
                double radius = width((along[i - 1] + f * length) / along.back()) / 2 * scale_;
                if (radius > 0.3)
                    cv::circle(raster, fixedPoint(p), int(std::lround(radius * (1 << kShift))), 255,
                               cv::FILLED, cv::LINE_8, kShift);
            }
        }
        raster.convertTo(m.cover, CV_32F, 1.0 / 255);
        return m;
    }

    // The mask blurred by a Gaussian of `radius` canvas units.
    [[nodiscard]] Mask soft(Mask m, double radius) const {
        m.bounds = grown(m.bounds, 3 * radius);
        if (!measuring_)
            cv::GaussianBlur(m.cover, m.cover, cv::Size(), radius * scale_);
        return m;
    }

    [[nodiscard]] Mask both(Mask a, const Mask& b) const {
        a.bounds &= b.bounds;
        if (!measuring_)
            a.cover = a.cover.mul(b.cover);
        return a;
    }

    [[nodiscard]] Mask either(Mask a, const Mask& b) const {
        a.bounds = unite(a.bounds, b.bounds);
        if (!measuring_)
            cv::max(a.cover, b.cover, a.cover);
        return a;
    }

    [[nodiscard]] Mask except(Mask a, const Mask& b) const {
        if (!measuring_)
            a.cover = a.cover.mul(1 - b.cover);
        return a;
    }

    void paint(const Mask& m, Colour c, double opacity = 1) {
        paintRows(m, opacity, [&](double) { return c; });
    }

    // Paint whose colour runs from `top` at canvas height y0 to `bottom` at y1.
    void gradient(const Mask& m, Colour top, Colour bottom, double y0, double y1) {
        paintRows(m, 1, [&](double y) {
            float t = float(smoothstep(y0, y1, y));
            return Colour{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t,
                          top.b + (bottom.b - top.b) * t};
        });
    }

    [[nodiscard]] cv::Rect2d bounds() const { return bounds_; }
    [[nodiscard]] const cv::Mat& image() const { return image_; } // premultiplied RGBA, CV_32FC4

  private:
    static constexpr int kShift = 8;

    [[nodiscard]] cv::Point fixedPoint(Pt p) const {
        // Pixel centres sit at integer raster coordinates.
        double x = (p.x - box_.x) * scale_ - 0.5;
        double y = (p.y - box_.y) * scale_ - 0.5;
        return {int(std::lround(x * (1 << kShift))), int(std::lround(y * (1 << kShift)))};
    }

    template <class ColourAt> void paintRows(const Mask& m, double opacity, ColourAt colourAt) {
        bounds_ = unite(bounds_, m.bounds);
        if (measuring_)
            return;
        for (int y = 0; y < image_.rows; ++y) {
            Colour c = colourAt(box_.y + (y + 0.5) / scale_);
            const float* cover = m.cover.ptr<float>(y);
            auto* px = image_.ptr<cv::Vec4f>(y);
            for (int x = 0; x < image_.cols; ++x) {
                float a = float(cover[x] * opacity);
                if (a > 0)
                    px[x] = cv::Vec4f(c.r * a, c.g * a, c.b * a, a) + px[x] * (1 - a);
            }
        }
    }

    bool measuring_ = true;
    cv::Rect2d box_;
    double scale_ = 1;
    cv::Mat image_;
    cv::Rect2d bounds_;
};

// ---------------------------------------------------------------------------------------------
// The character

const std::string kMouthOpen = "ParamMouthOpenY";
const std::string kMouthForm = "ParamMouthForm";
const std::string kEyeLOpen = "ParamEyeLOpen";
const std::string kEyeROpen = "ParamEyeROpen";

struct Parameter {
    std::string id;
    double minimum, defaultValue, maximum;
};

const std::vector<Parameter> kParameters = {
    {kMouthOpen, 0, 0, 1},
    {kMouthForm, -1, 0, 1},
    {kEyeLOpen, 0, 1, 1},
    {kEyeROpen, 0, 1, 1},
};

using Pose = std::map<std::string, double>; // parameter id -> value

// A parameter that shapes a layer, and the values at which its keyforms are taken.
struct Axis {
    std::string parameter;
    std::vector<double> keys;
};

struct Layer {
    std::string id;
    int drawOrder;
    int cols, rows; // the mesh grid over the layer's region
    std::function<void(Painter&)> art = {};
    std::vector<Axis> axes = {};
    // Where a vertex, given at its resting place, goes in a pose. Unset: it stays.
    std::function<Pt(Pt, const Pose&)> move = {};
};

namespace palette {
constexpr Colour skin = hex(0xfde7da);
constexpr Colour skinShade = hex(0xf4c7b3);
constexpr Colour skinLine = hex(0xd9907c);
constexpr Colour blush = hex(0xf58f8c);
constexpr Colour hair = hex(0x8c4f37);
constexpr Colour hairShade = hex(0x67382a);
constexpr Colour hairDeep = hex(0x4d281f);
constexpr Colour hairLight = hex(0xb8765a);
constexpr Colour lash = hex(0x3b211c);
constexpr Colour eyeWhite = hex(0xfffcfa);
constexpr Colour eyeWhiteShade = hex(0xdcd9e8);
constexpr Colour iris = hex(0x3f9270);
constexpr Colour irisDark = hex(0x245a45);
constexpr Colour irisLight = hex(0x8fd2a8);
constexpr Colour pupil = hex(0x17302a);
constexpr Colour highlight = hex(0xffffff);
constexpr Colour mouthInside = hex(0x5e2322);
constexpr Colour mouthDeep = hex(0x42161a);
constexpr Colour teeth = hex(0xfdf9f6);
constexpr Colour tongue = hex(0xe8827f);
constexpr Colour tongueShade = hex(0xcf6468);
constexpr Colour lip = hex(0x7a3a33);
constexpr Colour lowerLip = hex(0xe59c8e);
constexpr Colour sweater = hex(0x557fa6);
constexpr Colour sweaterShade = hex(0x40658a);
constexpr Colour shirt = hex(0xfbf8f3);
constexpr Colour shirtShade = hex(0xdcd5cc);
constexpr Colour pin = hex(0xf2c14e);
constexpr Colour pinShade = hex(0xd69b2d);
} // namespace palette

// Landmarks, in canvas units.
constexpr double kMidX = kCanvasSize / 2;
constexpr double kChinY = 654;
constexpr double kEyeY = 440;
constexpr double kEyeSpacing = 96; // from the centre line to each eye's centre
constexpr double kMouthY = 568;    // the mouth line at its middle
constexpr double kMouthHalfWidth = 46;
constexpr double kMouthDepth = 62;   // the open mouth's height at its middle
constexpr double kMouthClosed = 0.6; // width of the shut mouth, as a fraction of the open one
constexpr double kJawDrop = 14;      // how far the chin moves down with the mouth wide open

// Mirrors x across the centre line for side -1: shapes drawn once for the right of the canvas.
Pt onSide(int side, double x, double y) {
    return {kMidX + side * (x - kMidX), y};
}

// ---- Face

Poly faceOutline() {
    return symmetric(Path({kMidX, 196})
                         .curve({604, 196}, {708, 250}, {710, 384})
                         .curve({712, 470}, {698, 540}, {652, 598})
                         .curve({610, 642}, {562, 654}, {kMidX, kChinY})
                         .points());
}

// The fringe's lower edge, from the right temple to the left one, then over the crown.
Poly fringeOutline() {
    return Path({730, 480})
        .bow({708, 484}, -4)
        .bow({676, 316}, -10)
        .bow({636, 360}, 6)
        .bow({606, 282}, -6)
        .bow({558, 342}, 8)
        .bow({536, 270}, -5)
        .bow({472, 338}, 9)
        .bow({456, 276}, -5)
        .bow({398, 350}, 10)
        .bow({378, 300}, -5)
        .bow({326, 460}, 16)
        .bow({296, 482}, -4)
        .curve({276, 330}, {350, 136}, {kMidX, 136})
        .curve({674, 136}, {750, 330}, {730, 480})
        .points();
}

// A lock of hair hanging beside the face; side +1 is the right of the canvas.
Poly sideLock(int side) {
    auto at = [side](double x, double y) { return onSide(side, x, y); };
    Poly right = Path(at(682, 300))
                     .curve(at(736, 330), at(752, 430), at(750, 540))
                     .curve(at(748, 620), at(744, 690), at(724, 744))
                     .bow(at(708, 704), -3 * side)
                     .bow(at(682, 730), -4 * side)
                     .curve(at(690, 700), at(690, 660), at(684, 620))
                     .curve(at(676, 560), at(672, 460), at(664, 330))
                     .points();
    return side > 0 ? right : reversed(right);
}

// ---- Eyes

// One eye. Side +1 is the character's left eye, on the right of the canvas.
struct Eye {
    int side;
    std::string name;      // "L" or "R"
    std::string parameter; // opens this eye

    [[nodiscard]] Pt at(double dx, double dy) const {
        return {kMidX + side * (kEyeSpacing + dx), kEyeY + dy};
    }
    // The opening's upper edge, inner corner to outer corner.
    [[nodiscard]] Poly upper() const {
        return Path(at(-40, 8)).curve(at(-36, -38), at(26, -52), at(44, -4)).points();
    }
    [[nodiscard]] Poly lower() const {
        return Path(at(44, -4)).curve(at(44, 36), at(-32, 46), at(-40, 8)).points();
    }
    [[nodiscard]] Poly opening() const { return joined(upper(), lower()); }
    // Where the lashes rest when the eye is shut: a soft downward curve.
    [[nodiscard]] Poly shut() const {
        return Path(at(-44, 14)).curve(at(-20, 30), at(20, 30), at(48, 10)).points();
    }
    // The centre line of the upper lashes, with a little flick at the outer corner.
    [[nodiscard]] Poly lashLine() const {
        return Path(at(-42, 8))
            .append(shifted(upper(), {0, -2}))
            .curve(at(50, -6), at(54, -10), at(60, -18))
            .points();
    }
    [[nodiscard]] Pt irisCentre() const { return at(2, 5); }
};

const Eye kEyeL{+1, "L", kEyeLOpen};
const Eye kEyeR{-1, "R", kEyeROpen};

// ---- Mouth

// u runs from -1 at the mouth's left corner to 1 at its right corner, at full width.
double mouthTop(double u) {
    return kMouthY - 5 * u * u;
}
double mouthBottom(double u) {
    return kMouthY + kMouthDepth * std::pow(std::max(0.0, 1 - u * u), 0.55) - 5 * u * u;
}

Poly mouthOutline() {
    Poly out;
    for (int i = 0; i <= 40; ++i) {
        double u = -1 + i / 20.0;
        out.emplace_back(kMidX + u * kMouthHalfWidth, mouthTop(u));
    }
    for (int i = 40; i >= 0; --i) {
        double u = -1 + i / 20.0;
        out.emplace_back(kMidX + u * kMouthHalfWidth, mouthBottom(u));
    }
    return out;
}

// How the mouth is posed: everything the mouth layers need from the parameters.
struct MouthPose {
    double width;  // fraction of the full open width
    double height; // fraction of the full open depth
    double lift;   // the upper lip's move, canvas units (negative is up)
    double form;   // -1 frown to 1 smile

    explicit MouthPose(const Pose& pose) {
        double open = pose.at(kMouthOpen);
        form = pose.at(kMouthForm);
        width = (kMouthClosed + (1 - kMouthClosed) * std::sqrt(open)) * (1 + 0.06 * form);
        height = 0.04 + 0.96 * open;
        lift = -3 * open;
    }
    // A smile raises the corners; a frown lowers them.
    [[nodiscard]] double cornerRise(double u) const {
        double c = std::min(1.0, u * u);
        return -form * 8 * c;
    }
    [[nodiscard]] double bottomMiddle() const { return kMouthY + lift + kMouthDepth * height; }
};

// The mouth's inside, painted wide open: teeth along the top, the tongue at the bottom. At rest it
// is squeezed into a line under the upper lip.
Pt moveMouthInside(Pt p, const Pose& pose) {
    MouthPose m(pose);
    double u = std::clamp((p.x - kMidX) / kMouthHalfWidth, -1.2, 1.2);
    double top = mouthTop(u);
    return {kMidX + (p.x - kMidX) * m.width,
            top + m.lift + (p.y - top) * m.height + m.cornerRise(u)};
}

// The upper lip line is painted at the shut mouth's width and follows the inside's top edge.
Pt moveUpperLip(Pt p, const Pose& pose) {
    MouthPose m(pose);
    double u = std::clamp((p.x - kMidX) / (kMouthHalfWidth * kMouthClosed), -1.2, 1.2);
    return {kMidX + (p.x - kMidX) * m.width / kMouthClosed, p.y + m.lift + m.cornerRise(u)};
}

constexpr double kLowerLipRestY = kMouthY + 13;

// The lower lip hint sits under the inside's bottom edge.
Pt moveLowerLip(Pt p, const Pose& pose) {
    MouthPose m(pose);
    double open = pose.at(kMouthOpen);
    double target = m.bottomMiddle() + 6 * open + 10 * (1 - open);
    double u = std::clamp((p.x - kMidX) / (kMouthHalfWidth * kMouthClosed), -1.2, 1.2);
    return {kMidX + (p.x - kMidX) * (0.85 + 0.3 * open),
            p.y + target - kLowerLipRestY + m.cornerRise(u) * 0.3};
}

// The jaw follows the open mouth: the chin moves down, the face above the mouth stays.
Pt moveJaw(Pt p, const Pose& pose) {
    double weight = smoothstep(kMouthY - 10, kChinY - 6, p.y);
    return {p.x, p.y + kJawDrop * pose.at(kMouthOpen) * weight};
}

std::vector<Axis> mouthAxes() {
    return {{kMouthOpen, {0, 0.5, 1}}, {kMouthForm, {-1, 0, 1}}};
}

// ---- Layers

using Width = std::function<double(double)>;

// A stroke `width` thick in the middle, pointed at both ends.
Width pointed(double width) {
    return [width](double t) { return width * std::sin(std::numbers::pi * t); };
}

Width even(double width) {
    return [width](double) { return width; };
}

Layer backHair() {
    Layer layer{"HairBack", 100, 8, 8};
    layer.art = [](Painter& p) {
        Poly outline = symmetric(Path({kMidX, 146})
                                     .curve({656, 146}, {766, 236}, {770, 400})
                                     .curve({774, 520}, {764, 640}, {742, 744})
                                     .bow({714, 712}, -3)
                                     .bow({684, 740}, -4)
                                     .bow({656, 708}, -3)
                                     .bow({624, 728}, -4)
                                     .curve({610, 712}, {594, 704}, {580, 700})
                                     .line({kMidX, 700})
                                     .points());
        Mask hair = p.shape(outline);
        p.paint(hair, palette::hairShade);
        Mask nape = p.soft(p.shape(ellipse({kMidX, 670}, 150, 90)), 20);
        p.paint(p.both(nape, hair), palette::hairDeep, 0.8);
    };
    return layer;
}

Layer neck() {
    Layer layer{"Neck", 200, 3, 4};
    layer.art = [](Painter& p) {
        Mask neck = p.shape(symmetric(Path({kMidX, 560})
                                          .line({560, 560})
                                          .curve({556, 680}, {560, 740}, {580, 820})
                                          .line({kMidX, 820})
                                          .points()));
        p.paint(neck, palette::skin);
        Mask chinShadow = p.shape(shifted(faceOutline(), {0, 24}));
        p.paint(p.both(chinShadow, neck), palette::skinShade);
    };
    return layer;
}

Layer body() {
    Layer layer{"Body", 250, 10, 5};
    layer.art = [](Painter& p) {
        Mask sweater = p.shape(symmetric(Path({kMidX, 782})
                                             .curve({548, 782}, {572, 762}, {584, 722})
                                             .curve({650, 744}, {742, 756}, {806, 796})
                                             .curve({858, 828}, {880, 900}, {888, 1030})
                                             .line({kMidX, 1030})
                                             .points()));
        p.paint(sweater, palette::sweater);
        // Creases where the arms meet the chest.
        for (int side : {-1, 1}) {
            auto at = [side](double x, double y) { return onSide(side, x, y); };
            Poly crease = Path(at(770, 1030))
                              .curve(at(776, 930), at(790, 870), at(810, 816))
                              .curve(at(820, 870), at(826, 930), at(826, 1030))
                              .points();
            p.paint(p.both(p.shape(crease), sweater), palette::sweaterShade);
        }
        // The neckline's shadow, then the shirt collar over it.
        Poly neckline = symmetric(Path({kMidX, 770})
                                      .curve({550, 770}, {574, 750}, {590, 710})
                                      .line({640, 730})
                                      .curve({620, 790}, {570, 816}, {kMidX, 816})
                                      .points());
        p.paint(p.both(p.shape(neckline), sweater), palette::sweaterShade);
        for (int side : {-1, 1}) {
            auto at = [side](double x, double y) { return onSide(side, x, y); };
            Poly collar = Path(at(578, 718))
                              .curve(at(600, 740), at(622, 760), at(640, 770))
                              .curve(at(616, 790), at(590, 810), at(566, 832))
                              .curve(at(552, 810), at(536, 792), at(kMidX, 782))
                              .curve(at(540, 776), at(566, 760), at(578, 718))
                              .points();
            Mask flap = p.shape(collar);
            p.paint(flap, palette::shirt);
            p.paint(p.both(p.shape(shifted(collar, {side * -6.0, 10})), flap), palette::shirtShade);
        }
        // A little star pin on the chest.
        Poly star;
        for (int i = 0; i < 10; ++i) {
            double a = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
            double r = i % 2 ? 9 : 21;
            star.emplace_back(650 + r * std::cos(a), 890 + r * std::sin(a));
        }
        Mask pin = p.shape(star);
        p.paint(pin, palette::pin);
        p.paint(p.both(p.shape(shifted(star, {4, 4})), pin), palette::pinShade, 0.6);
    };
    return layer;
}

Layer face() {
    Layer layer{"Face", 300, 8, 9};
    layer.art = [](Painter& p) {
        Mask face = p.shape(faceOutline());
        p.paint(face, palette::skin);
        // Shade under the fringe and the side locks.
        Mask shade = p.shape(shifted(fringeOutline(), {6, 16}));
        for (int side : {-1, 1})
            shade = p.either(shade, p.shape(shifted(sideLock(side), {-side * 14.0, 4})));
        p.paint(p.both(shade, face), palette::skinShade);
        // Lower lashes: a short, soft touch under the outer half of each eye.
        for (const Eye& eye : {kEyeL, kEyeR}) {
            Poly lower = eye.lower();
            Poly outer(lower.begin() + 2, lower.begin() + 12);
            p.paint(p.stroke(outer, pointed(3.2)), palette::skinLine, 0.8);
        }
    };
    layer.axes = {{kMouthOpen, {0, 1}}};
    layer.move = moveJaw;
    return layer;
}

Layer cheeks() {
    Layer layer{"Cheeks", 320, 6, 3};
    layer.art = [](Painter& p) {
        for (int side : {-1, 1}) {
            Mask cheek = p.shape(ellipse({kMidX + side * 122, 510}, 38, 20));
            p.paint(p.soft(cheek, 9), palette::blush, 0.55);
        }
    };
    return layer;
}

Layer nose() {
    Layer layer{"Nose", 330, 2, 2};
    layer.art = [](Painter& p) {
        Poly line = Path({518, 508}).curve({520, 516}, {516, 522}, {508, 524}).points();
        p.paint(p.stroke(line, [](double t) { return 1 + 3 * std::sin(std::numbers::pi * t); }),
                palette::skinLine);
    };
    return layer;
}

Layer mouthInside() {
    Layer layer{"MouthInside", 400, 8, 4};
    layer.art = [](Painter& p) {
        Mask inside = p.shape(mouthOutline());
        p.gradient(inside, palette::mouthDeep, palette::mouthInside, kMouthY, kMouthY + 30);
        Mask tongue = p.shape(ellipse({kMidX + 6, kMouthY + kMouthDepth - 6}, 32, 22));
        p.paint(p.both(tongue, inside), palette::tongue);
        Poly groove = {{kMidX + 6, kMouthY + kMouthDepth - 20},
                       {kMidX + 6, kMouthY + kMouthDepth - 6}};
        p.paint(p.both(p.stroke(groove,
                                [](double t) { return 2 + 2 * std::sin(std::numbers::pi * t); }),
                       inside),
                palette::tongueShade, 0.7);
        // The upper teeth: a band along the top edge, a little narrower at its bottom.
        Poly teeth;
        for (int i = 0; i <= 40; ++i) {
            double u = -1 + i / 20.0;
            teeth.emplace_back(kMidX + u * kMouthHalfWidth, mouthTop(u) - 2);
        }
        for (int i = 40; i >= 0; --i) {
            double u = -1 + i / 20.0;
            teeth.emplace_back(kMidX + u * kMouthHalfWidth * 0.92, mouthTop(u) + 11 - 2 * u * u);
        }
        p.paint(p.both(p.shape(teeth), inside), palette::teeth);
    };
    layer.axes = mouthAxes();
    layer.move = moveMouthInside;
    return layer;
}

Layer lowerLip() {
    Layer layer{"LipLower", 410, 3, 2};
    layer.art = [](Painter& p) {
        double half = kMouthHalfWidth * kMouthClosed * 0.3;
        Poly line =
            Path({kMidX - half, kLowerLipRestY}).bow({kMidX + half, kLowerLipRestY}, 2).points();
        p.paint(p.stroke(line, pointed(3.4)), palette::lowerLip);
    };
    layer.axes = mouthAxes();
    layer.move = moveLowerLip;
    return layer;
}

Layer upperLip() {
    Layer layer{"LipUpper", 420, 8, 2};
    layer.art = [](Painter& p) {
        Poly line;
        for (int i = 0; i <= 44; ++i) {
            double u = -1.1 + i * 2.2 / 44;
            line.emplace_back(kMidX + u * kMouthHalfWidth * kMouthClosed, mouthTop(u) + 1.6);
        }
        p.paint(p.stroke(line,
                         [](double t) {
                             return 2.2 + 3.4 * std::pow(std::sin(std::numbers::pi * t), 0.6);
                         }),
                palette::lip);
    };
    layer.axes = mouthAxes();
    layer.move = moveUpperLip;
    return layer;
}

// The white, the iris, the upper lashes and the brow of one eye.
std::vector<Layer> eyeLayers(const Eye& eye) {
    std::vector<Axis> axes{{eye.parameter, {0, 1}}};
    // The opening and everything in it fold onto the shut line as the eye closes.
    auto fold = [eye](Pt p, const Pose& pose) {
        double line = yAt(eye.shut(), p.x);
        return Pt(p.x, line + (p.y - line) * std::max(0.02, pose.at(eye.parameter)));
    };

    Layer white{"EyeWhite" + eye.name, 500, 8, 5};
    white.art = [eye](Painter& p) {
        Mask opening = p.shape(eye.opening());
        p.paint(opening, palette::eyeWhite);
        Poly lidShade =
            joined(shifted(eye.upper(), {0, 14}), reversed(shifted(eye.upper(), {0, -30})));
        p.paint(p.both(p.shape(lidShade), opening), palette::eyeWhiteShade);
    };
    white.axes = axes;
    white.move = fold;

    Layer iris{"Iris" + eye.name, 510, 8, 6};
    iris.art = [eye](Painter& p) {
        // Painted only where the opening is, so that it folds away with the white.
        Mask opening = p.shape(eye.opening());
        Pt centre = eye.irisCentre();
        Mask disc = p.both(p.shape(ellipse(centre, 30, 38)), opening);
        p.gradient(disc, palette::irisDark, palette::iris, centre.y - 30, centre.y + 6);
        Mask glow = p.soft(p.shape(ellipse(centre + Pt(0, 26), 22, 14)), 5);
        p.paint(p.both(glow, disc), palette::irisLight, 0.9);
        p.paint(p.both(p.shape(ellipse(centre + Pt(0, 2), 12, 16)), disc), palette::pupil);
        Poly rim = ellipse(centre, 29, 37);
        rim.push_back(rim.front());
        p.paint(p.both(p.stroke(rim, even(3)), opening), palette::irisDark);
        Mask shine = p.shape(ellipse(centre + Pt(-11, -12), 8, 11, -20));
        p.paint(p.both(shine, opening), palette::highlight);
        Mask glint = p.shape(ellipse(centre + Pt(12, 16), 4, 4));
        p.paint(p.both(glint, opening), palette::highlight, 0.85);
    };
    iris.axes = axes;
    iris.move = fold;

    Layer lid{"Eyelid" + eye.name, 520, 12, 4};
    lid.art = [eye](Painter& p) {
        Width thickerOutwards = [](double t) {
            double w = 3 + 9 * smoothstep(0, 0.7, t);
            return w * (1 - smoothstep(0.82, 1, t) * 0.85);
        };
        p.paint(p.stroke(eye.lashLine(), thickerOutwards), palette::lash);
    };
    lid.axes = axes;
    lid.move = [eye](Pt p, const Pose& pose) {
        // Each column of the lashes slides down onto the shut line and thins a little on the way.
        Poly upper = eye.upper();
        double x = std::clamp(p.x, std::min(upper.front().x, upper.back().x),
                              std::max(upper.front().x, upper.back().x));
        double centre = yAt(upper, x) - 2;
        Pt shut(p.x, yAt(eye.shut(), x) + (p.y - centre) * 0.6);
        return mix(shut, p, pose.at(eye.parameter));
    };

    // Drawn over the fringe, so that the expression always reads.
    Layer brow{"Brow" + eye.name, 630, 6, 2};
    brow.art = [eye](Painter& p) {
        Poly line = Path(eye.at(-40, -74))
                        .curve(eye.at(-20, -88), eye.at(20, -92), eye.at(46, -80))
                        .points();
        Width tapering = [](double t) {
            return 7.5 * (1 - 0.7 * smoothstep(0.3, 1, t)) * smoothstep(0, 0.12, t + 0.04);
        };
        p.paint(p.stroke(line, tapering), palette::hairShade);
    };
    brow.axes = axes;
    brow.move = [eye](Pt p, const Pose& pose) {
        return Pt(p.x, p.y + 5 * (1 - pose.at(eye.parameter)));
    };

    return {white, iris, lid, brow};
}

Layer sideHair(int side) {
    Layer layer{side > 0 ? "HairSideL" : "HairSideR", 600, 3, 8};
    layer.art = [side](Painter& p) {
        Mask lock = p.shape(sideLock(side));
        p.paint(lock, palette::hair);
        // Shade along the edge that faces the cheek.
        Mask outward = p.shape(shifted(sideLock(side), {side * 12.0, -6}));
        p.paint(p.except(lock, outward), palette::hairShade);
        auto at = [side](double x, double y) { return onSide(side, x, y); };
        Poly strand = Path(at(716, 380)).curve(at(730, 500), at(728, 600), at(708, 690)).points();
        p.paint(p.both(p.stroke(strand, pointed(3.5)), lock), palette::hairShade);
    };
    return layer;
}

Layer frontHair() {
    Layer layer{"HairFront", 610, 8, 6};
    layer.art = [](Painter& p) {
        Mask fringe = p.shape(fringeOutline());
        p.paint(fringe, palette::hair);
        // Strands from the crown towards the gaps in the fringe.
        const std::vector<std::pair<Pt, Pt>> strands = {{{600, 190}, {606, 290}},
                                                        {{540, 180}, {536, 278}},
                                                        {{460, 186}, {456, 284}},
                                                        {{400, 210}, {380, 306}},
                                                        {{650, 220}, {676, 324}}};
        for (auto [from, to] : strands) {
            Poly line = Path(from).bow(to, 10).points();
            p.paint(p.both(p.stroke(line, pointed(4)), fringe), palette::hairShade);
        }
        // A sheen across the crown, in short pieces.
        for (auto [from, to] :
             {std::pair{200.0, 228.0}, {236.0, 262.0}, {270.0, 300.0}, {308.0, 334.0}}) {
            Poly arc;
            for (int i = 0; i <= 20; ++i) {
                double a = (from + (to - from) * i / 20) * std::numbers::pi / 180;
                arc.emplace_back(kMidX + 190 * std::cos(a), 400 + 190 * std::sin(a));
            }
            p.paint(p.both(p.stroke(arc, pointed(9)), fringe), palette::hairLight, 0.9);
        }
        // Two hair pins above the left eye, the colour of the star on the chest.
        for (auto [from, to] :
             {std::pair{Pt(640, 300), Pt(690, 280)}, std::pair{Pt(646, 322), Pt(698, 312)}}) {
            Poly pin{from, to};
            p.paint(p.stroke(pin, even(7)), palette::pin);
            p.paint(p.stroke(shifted(pin, {0, 2.5}), even(2.5)), palette::pinShade);
        }
    };
    return layer;
}

// The whole character, back to front.
std::vector<Layer> character() {
    std::vector<Layer> layers = {backHair(), neck(),        body(),     face(),    cheeks(),
                                 nose(),     mouthInside(), lowerLip(), upperLip()};
    for (const Eye& eye : {kEyeL, kEyeR}) {
        std::vector<Layer> more = eyeLayers(eye);
        layers.insert(layers.end(), more.begin(), more.end());
    }
    layers.push_back(sideHair(+1));
    layers.push_back(sideHair(-1));
    layers.push_back(frontHair());
    return layers;
}

// ---------------------------------------------------------------------------------------------
// Building the model from the layers

struct Form {
    std::vector<double> positions; // x, y per vertex
    double opacity = 1;
    int drawOrder = 500;
};

struct Mesh {
    std::string id;
    std::vector<double> uvs;
    std::vector<int> triangles;
    std::vector<Axis> axes;
    std::vector<Form> forms;
};

struct Placed {
    cv::Rect2d box; // canvas region
    cv::Rect atlas; // its texels in the atlas, padding not included
};

// The canvas region a layer's art covers, in whole canvas units and inside the canvas.
cv::Rect2d measure(const Layer& layer) {
    Painter measuring;
    layer.art(measuring);
    cv::Rect2d b = grown(measuring.bounds(), 3);
    double x0 = std::max(0.0, std::floor(b.x)), y0 = std::max(0.0, std::floor(b.y));
    double x1 = std::min(kCanvasSize, std::ceil(b.br().x));
    double y1 = std::min(kCanvasSize, std::ceil(b.br().y));
    return {x0, y0, x1 - x0, y1 - y0};
}

cv::Size texelSize(cv::Rect2d box, double scale) {
    return {int(std::ceil(box.width * scale)), int(std::ceil(box.height * scale))};
}

// Shelf packing, tallest first. Returns false if the layers do not fit at this scale.
bool pack(std::vector<Placed>& placed, double scale) {
    std::vector<std::size_t> order(placed.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return placed[a].box.height > placed[b].box.height;
    });
    int x = 0, y = 0, shelf = 0;
    for (std::size_t i : order) {
        cv::Size size = texelSize(placed[i].box, scale);
        int w = size.width + 2 * kPadding, h = size.height + 2 * kPadding;
        if (x + w > kAtlasSize) {
            x = 0;
            y += shelf;
            shelf = 0;
        }
        if (w > kAtlasSize || y + h > kAtlasSize)
            return false;
        placed[i].atlas = {x + kPadding, y + kPadding, size.width, size.height};
        x += w;
        shelf = std::max(shelf, h);
    }
    return true;
}

// Gives fully transparent texels the colour of their nearest painted neighbours, so that filtering
// across a shape's edge never blends in black.
void bleedColours(cv::Mat& atlas) {
    cv::Mat known;
    cv::extractChannel(atlas, known, 3);
    known = known > 0;
    known.convertTo(known, CV_32F, 1.0 / 255);
    cv::Mat colour;
    cv::cvtColor(atlas, colour, cv::COLOR_RGBA2RGB);
    for (int pass = 0; pass < 3 * kPadding; ++pass) {
        cv::Mat weighted, sum, count;
        cv::Mat known3;
        cv::merge(std::vector{known, known, known}, known3);
        weighted = colour.mul(known3);
        cv::boxFilter(weighted, sum, -1, {3, 3}, {-1, -1}, false);
        cv::boxFilter(known, count, -1, {3, 3}, {-1, -1}, false);
        for (int y = 0; y < atlas.rows; ++y) {
            auto* k = known.ptr<float>(y);
            const float* n = count.ptr<float>(y);
            auto* c = colour.ptr<cv::Vec3f>(y);
            const auto* s = sum.ptr<cv::Vec3f>(y);
            for (int x = 0; x < atlas.cols; ++x) {
                if (k[x] == 0 && n[x] > 0) {
                    c[x] = s[x] / n[x];
                    k[x] = 2; // becomes known after this pass
                }
            }
        }
        cv::threshold(known, known, 0, 1, cv::THRESH_BINARY);
    }
    for (int y = 0; y < atlas.rows; ++y) {
        auto* px = atlas.ptr<cv::Vec4f>(y);
        const auto* c = colour.ptr<cv::Vec3f>(y);
        for (int x = 0; x < atlas.cols; ++x)
            if (px[x][3] == 0)
                px[x] = cv::Vec4f(c[x][0], c[x][1], c[x][2], 0);
    }
}

// Paints a layer and returns it straight-alpha, at atlas resolution.
cv::Mat rasterise(const Layer& layer, const Placed& placed, double scale) {
    cv::Size size = placed.atlas.size();
    Painter painter(placed.box, scale * kSupersample, size * kSupersample);
    layer.art(painter);
    cv::Mat image;
    cv::resize(painter.image(), image, size, 0, 0, cv::INTER_AREA);
    for (int y = 0; y < image.rows; ++y) {
        auto* px = image.ptr<cv::Vec4f>(y);
        for (int x = 0; x < image.cols; ++x) {
            float a = std::clamp(px[x][3], 0.0f, 1.0f);
            if (a < 0.5f / 255) {
                px[x] = cv::Vec4f(0, 0, 0, 0);
                continue;
            }
            for (int ch = 0; ch < 3; ++ch)
                px[x][ch] = std::clamp(px[x][ch] / a, 0.0f, 1.0f);
            px[x][3] = a;
        }
    }
    return image;
}

Pose defaultPose() {
    Pose pose;
    for (const Parameter& p : kParameters)
        pose[p.id] = p.defaultValue;
    return pose;
}

// The layer's mesh: a grid over its region, without the cells that show nothing, and one form per
// point of its key grid.
Mesh fitMesh(const Layer& layer, const Placed& placed, double scale, const cv::Mat& atlas) {
    const cv::Rect2d& box = placed.box;
    auto canvasAt = [&](int i, int j) {
        return Pt(box.x + box.width * i / layer.cols, box.y + box.height * j / layer.rows);
    };
    auto texelAt = [&](Pt p) {
        return Pt(placed.atlas.x + (p.x - box.x) * scale, placed.atlas.y + (p.y - box.y) * scale);
    };

    std::vector<int> index((layer.cols + 1) * (layer.rows + 1), -1);
    std::vector<Pt> rest;
    Mesh mesh{layer.id, {}, {}, layer.axes, {}};
    auto vertex = [&](int i, int j) {
        int& k = index[j * (layer.cols + 1) + i];
        if (k < 0) {
            k = int(rest.size());
            rest.push_back(canvasAt(i, j));
            Pt t = texelAt(rest.back());
            mesh.uvs.push_back(t.x / kAtlasSize);
            mesh.uvs.push_back(t.y / kAtlasSize);
        }
        return k;
    };
    for (int j = 0; j < layer.rows; ++j) {
        for (int i = 0; i < layer.cols; ++i) {
            // Keep the cell if anything within a texel of it is painted.
            Pt t0 = texelAt(canvasAt(i, j)), t1 = texelAt(canvasAt(i + 1, j + 1));
            cv::Rect cell(cv::Point(int(std::floor(t0.x)) - 1, int(std::floor(t0.y)) - 1),
                          cv::Point(int(std::ceil(t1.x)) + 1, int(std::ceil(t1.y)) + 1));
            cell &= placed.atlas;
            double peak = 0;
            cv::Mat alpha;
            cv::extractChannel(atlas(cell), alpha, 3);
            cv::minMaxLoc(alpha, nullptr, &peak);
            if (peak <= 0)
                continue;
            int a = vertex(i, j), b = vertex(i + 1, j), c = vertex(i + 1, j + 1),
                d = vertex(i, j + 1);
            mesh.triangles.insert(mesh.triangles.end(), {a, b, c, a, c, d});
        }
    }

    // Forms over the key grid, the first axis varying fastest.
    std::size_t count = 1;
    for (const Axis& axis : layer.axes)
        count *= axis.keys.size();
    for (std::size_t f = 0; f < count; ++f) {
        Pose pose = defaultPose();
        std::size_t rem = f;
        for (const Axis& axis : layer.axes) {
            pose[axis.parameter] = axis.keys[rem % axis.keys.size()];
            rem /= axis.keys.size();
        }
        Form form;
        form.drawOrder = layer.drawOrder;
        for (Pt p : rest) {
            Pt q = layer.move ? layer.move(p, pose) : p;
            form.positions.push_back(q.x);
            form.positions.push_back(q.y);
        }
        mesh.forms.push_back(form);
    }
    return mesh;
}

struct Model {
    std::vector<Mesh> meshes;
    cv::Mat atlas; // straight-alpha RGBA, CV_32FC4
};

Model build() {
    std::vector<Layer> layers = character();
    std::vector<Placed> placed;
    for (const Layer& layer : layers)
        placed.push_back({measure(layer), {}});

    // The largest scale, in steps of 1 %, at which every layer fits.
    double scale = 1;
    while (!pack(placed, scale)) {
        scale -= 0.01;
        if (scale < 0.25)
            throw std::runtime_error("the layers do not fit in the atlas");
    }
    std::printf("atlas scale: %.2f texels per canvas unit\n", scale);

    Model model;
    model.atlas = cv::Mat(kAtlasSize, kAtlasSize, CV_32FC4, cv::Scalar::all(0));
    for (std::size_t i = 0; i < layers.size(); ++i)
        rasterise(layers[i], placed[i], scale).copyTo(model.atlas(placed[i].atlas));
    for (std::size_t i = 0; i < layers.size(); ++i)
        model.meshes.push_back(fitMesh(layers[i], placed[i], scale, model.atlas));
    bleedColours(model.atlas);
    return model;
}

// ---------------------------------------------------------------------------------------------
// Writing the files

using JsonWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Writes numbers with at most `decimals` decimal places and no trailing zeros.
void writeNumbers(JsonWriter& w, const std::vector<double>& values, int decimals) {
    w.StartArray();
    for (double v : values) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", decimals, v);
        std::string s = text;
        if (s.find('.') != std::string::npos) {
            s.erase(s.find_last_not_of('0') + 1);
            if (s.back() == '.')
                s.pop_back();
        }
        if (s == "-0")
            s = "0";
        w.RawValue(s.c_str(), s.size(), rapidjson::kNumberType);
    }
    w.EndArray();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text << '\n';
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void writeMeshFile(const fs::path& path, const Model& model) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.SetIndent(' ', 2);
    w.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    w.StartObject();
    w.Key("Type");
    w.String("Kelvaro Mesh");
    w.Key("Version");
    w.Int(1);
    w.Key("Canvas");
    w.StartObject();
    w.Key("Width");
    w.Int(int(kCanvasSize));
    w.Key("Height");
    w.Int(int(kCanvasSize));
    w.EndObject();
    w.Key("Parameters");
    w.StartArray();
    for (const Parameter& p : kParameters) {
        w.StartObject();
        w.Key("Id");
        w.String(p.id.c_str());
        w.Key("Minimum");
        w.Double(p.minimum);
        w.Key("Default");
        w.Double(p.defaultValue);
        w.Key("Maximum");
        w.Double(p.maximum);
        w.EndObject();
    }
    w.EndArray();
    w.Key("ArtMeshes");
    w.StartArray();
    for (const Mesh& mesh : model.meshes) {
        w.StartObject();
        w.Key("Id");
        w.String(mesh.id.c_str());
        w.Key("Texture");
        w.Int(0);
        w.Key("Uvs");
        writeNumbers(w, mesh.uvs, 6);
        w.Key("Triangles");
        w.StartArray();
        for (int t : mesh.triangles)
            w.Int(t);
        w.EndArray();
        w.Key("Keyforms");
        w.StartObject();
        w.Key("Parameters");
        w.StartArray();
        for (const Axis& axis : mesh.axes) {
            w.StartObject();
            w.Key("Id");
            w.String(axis.parameter.c_str());
            w.Key("Keys");
            writeNumbers(w, axis.keys, 6);
            w.EndObject();
        }
        w.EndArray();
        w.Key("Forms");
        w.StartArray();
        for (const Form& form : mesh.forms) {
            w.StartObject();
            w.Key("Positions");
            writeNumbers(w, form.positions, 2);
            w.Key("Opacity");
            w.Double(form.opacity);
            w.Key("DrawOrder");
            w.Int(form.drawOrder);
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    writeFile(path, buffer.GetString());
}

void writeSettingFile(const fs::path& path, const std::string& meshFile,
                      const std::string& texture) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.SetIndent(' ', 2);
    w.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    w.StartObject();
    w.Key("Version");
    w.Int(3);
    w.Key("FileReferences");
    w.StartObject();
    w.Key("Moc");
    w.String(meshFile.c_str());
    w.Key("Textures");
    w.StartArray();
    w.String(texture.c_str());
    w.EndArray();
    w.EndObject();
    w.Key("Groups");
    w.StartArray();
    auto group = [&](const char* name, std::vector<std::string> ids) {
        w.StartObject();
        w.Key("Target");
        w.String("Parameter");
        w.Key("Name");
        w.String(name);
        w.Key("Ids");
        w.StartArray();
        for (const std::string& id : ids)
            w.String(id.c_str());
        w.EndArray();
        w.EndObject();
    };
    group("EyeBlink", {kEyeLOpen, kEyeROpen});
    group("LipSync", {kMouthOpen});
    w.EndArray();
    w.EndObject();
    writeFile(path, buffer.GetString());
}

void writeAtlas(const fs::path& path, const cv::Mat& atlas) {
    cv::Mat bgra, rgba8;
    cv::cvtColor(atlas, bgra, cv::COLOR_RGBA2BGRA);
    bgra.convertTo(rgba8, CV_8UC4, 255);
    if (!cv::imwrite(path.string(), rgba8))
        throw std::runtime_error("cannot write " + path.string());
}

// ---------------------------------------------------------------------------------------------
// Preview: draws the model from its meshes and atlas, as the runtime does.

// The form blended for a pose: multilinear over the corners of the key cell.
Form blend(const Mesh& mesh, const Pose& pose) {
    std::vector<std::size_t> low;
    std::vector<double> frac;
    for (const Axis& axis : mesh.axes) {
        const std::vector<double>& k = axis.keys;
        double v = std::clamp(pose.at(axis.parameter), k.front(), k.back());
        std::size_t i = 0;
        while (i + 2 < k.size() && v > k[i + 1])
            ++i;
        low.push_back(i);
        frac.push_back(k.size() > 1 ? (v - k[i]) / (k[i + 1] - k[i]) : 0);
    }
    Form out{std::vector<double>(mesh.forms[0].positions.size(), 0), 0, 0};
    double order = 0;
    for (std::size_t corner = 0; corner < (std::size_t(1) << mesh.axes.size()); ++corner) {
        double weight = 1;
        std::size_t form = 0, stride = 1;
        for (std::size_t a = 0; a < mesh.axes.size(); ++a) {
            bool high = (corner >> a) & 1;
            weight *= high ? frac[a] : 1 - frac[a];
            form += (low[a] + (high && mesh.axes[a].keys.size() > 1)) * stride;
            stride *= mesh.axes[a].keys.size();
        }
        if (weight == 0)
            continue;
        const Form& f = mesh.forms[form];
        for (std::size_t i = 0; i < f.positions.size(); ++i)
            out.positions[i] += weight * f.positions[i];
        out.opacity += weight * f.opacity;
        order += weight * f.drawOrder;
    }
    out.drawOrder = int(std::lround(order));
    return out;
}

cv::Vec4f sampleBilinear(const cv::Mat& texture, double u, double v) {
    double x = u * texture.cols - 0.5, y = v * texture.rows - 0.5;
    int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    float fx = float(x - x0), fy = float(y - y0);
    auto at = [&](int xi, int yi) {
        return texture.at<cv::Vec4f>(std::clamp(yi, 0, texture.rows - 1),
                                     std::clamp(xi, 0, texture.cols - 1));
    };
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
           (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

// Draws one pose into a square frame of `size` pixels, over a light background.
cv::Mat drawPose(const Model& model, const cv::Mat& premultiplied, const Pose& pose, int size) {
    constexpr int kFine = 2; // drawn this much larger, then averaged down
    int n = size * kFine;
    double s = n / kCanvasSize;
    cv::Mat frame(n, n, CV_32FC4, cv::Scalar(0.93, 0.95, 0.97, 1));

    std::vector<std::pair<Form, const Mesh*>> drawn;
    for (const Mesh& mesh : model.meshes)
        drawn.emplace_back(blend(mesh, pose), &mesh);
    std::stable_sort(drawn.begin(), drawn.end(), [](const auto& a, const auto& b) {
        return a.first.drawOrder < b.first.drawOrder;
    });

    for (const auto& [form, mesh] : drawn) {
        const auto& pos = form.positions;
        for (std::size_t t = 0; t < mesh->triangles.size(); t += 3) {
            int id[3] = {mesh->triangles[t], mesh->triangles[t + 1], mesh->triangles[t + 2]};
            Pt p[3];
            for (int k = 0; k < 3; ++k)
                p[k] = Pt(pos[2 * id[k]] * s, pos[2 * id[k] + 1] * s);
            double area = (p[1] - p[0]).cross(p[2] - p[0]);
            if (std::abs(area) < 1e-12)
                continue;
            int x0 = std::max(0, int(std::floor(std::min({p[0].x, p[1].x, p[2].x}))));
            int x1 = std::min(n - 1, int(std::ceil(std::max({p[0].x, p[1].x, p[2].x}))));
            int y0 = std::max(0, int(std::floor(std::min({p[0].y, p[1].y, p[2].y}))));
            int y1 = std::min(n - 1, int(std::ceil(std::max({p[0].y, p[1].y, p[2].y}))));
            for (int y = y0; y <= y1; ++y) {
                for (int x = x0; x <= x1; ++x) {
                    Pt c(x + 0.5, y + 0.5);
                    double w[3];
                    bool inside = true;
                    for (int k = 0; k < 3; ++k) {
                        Pt a = p[(k + 1) % 3], b = p[(k + 2) % 3];
                        w[k] = (b - a).cross(c - a) / area;
                        // Shared edges belong to one side only, so nothing is drawn twice.
                        bool topLeft = (b - a).y < 0 || ((b - a).y == 0 && (b - a).x > 0);
                        if (w[k] < 0 || (w[k] == 0 && !topLeft))
                            inside = false;
                    }
                    if (!inside)
                        continue;
                    double u = 0, v = 0;
                    for (int k = 0; k < 3; ++k) {
                        u += w[k] * mesh->uvs[2 * id[k]];
                        v += w[k] * mesh->uvs[2 * id[k] + 1];
                    }
                    cv::Vec4f src = sampleBilinear(premultiplied, u, v) * float(form.opacity);
                    cv::Vec4f& dst = frame.at<cv::Vec4f>(y, x);
                    dst = src + dst * (1 - src[3]);
                }
            }
        }
    }
    cv::Mat out;
    cv::resize(frame, out, {size, size}, 0, 0, cv::INTER_AREA);
    return out;
}

void writePreview(const fs::path& path, const Model& model) {
    cv::Mat premultiplied = model.atlas.clone();
    for (int y = 0; y < premultiplied.rows; ++y) {
        auto* px = premultiplied.ptr<cv::Vec4f>(y);
        for (int x = 0; x < premultiplied.cols; ++x)
            for (int ch = 0; ch < 3; ++ch)
                px[x][ch] *= px[x][3];
    }
    struct Shot {
        const char* label;
        Pose pose;
    };
    auto posed = [](std::map<std::string, double> changes) {
        Pose pose = defaultPose();
        for (auto& [id, value] : changes)
            pose[id] = value;
        return pose;
    };
    std::vector<Shot> shots = {
        {"rest", defaultPose()},
        {"mouth 0.5", posed({{kMouthOpen, 0.5}})},
        {"mouth 1", posed({{kMouthOpen, 1}})},
        {"mouth 1, eyes shut", posed({{kMouthOpen, 1}, {kEyeLOpen, 0}, {kEyeROpen, 0}})},
        {"eyes half, smile", posed({{kEyeLOpen, 0.5}, {kEyeROpen, 0.5}, {kMouthForm, 1}})},
        {"mouth 0.7, frown", posed({{kMouthOpen, 0.7}, {kMouthForm, -1}})},
    };
    constexpr int kFrame = 512;
    cv::Mat strip(kFrame, kFrame * int(shots.size()), CV_8UC3);
    for (std::size_t i = 0; i < shots.size(); ++i) {
        cv::Mat frame = drawPose(model, premultiplied, shots[i].pose, kFrame), bgr;
        cv::cvtColor(frame, bgr, cv::COLOR_RGBA2BGR);
        bgr.convertTo(bgr, CV_8UC3, 255);
        cv::putText(bgr, shots[i].label, {10, 24}, cv::FONT_HERSHEY_SIMPLEX, 0.6, {60, 60, 60}, 1,
                    cv::LINE_AA);
        bgr.copyTo(strip(cv::Rect(int(i) * kFrame, 0, kFrame, kFrame)));
    }
    if (!cv::imwrite(path.string(), strip))
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--preview")) {
        std::fprintf(stderr, "usage: %s <output-dir> [--preview <file.png>]\n", argv[0]);
        return 2;
    }
    try {
        const fs::path dir = argv[1];
        const std::string meshFile = "Haru.mesh.json";
        const std::string texture = "Haru.1024/texture_00.png";
        fs::create_directories(dir / fs::path(texture).parent_path());

        Model model = build();
        writeAtlas(dir / texture, model.atlas);
        writeMeshFile(dir / meshFile, model);
        writeSettingFile(dir / "Haru.model3.json", meshFile, texture);

        std::size_t vertices = 0, triangles = 0;
        for (const Mesh& mesh : model.meshes) {
            vertices += mesh.uvs.size() / 2;
            triangles += mesh.triangles.size() / 3;
        }
        std::printf("%zu meshes, %zu vertices, %zu triangles\n", model.meshes.size(), vertices,
                    triangles);
        if (argc == 4)
            writePreview(argv[3], model);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_sample_model: %s\n", e.what());
        return 1;
    }
    return 0;
}

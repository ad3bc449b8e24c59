/*
 * Reads an SVG document for the art model. pugixml gives the canvas size (the viewBox, or else
 * width and height in pixels), and a walk of the tree records every element with an id as a guide
 * outline in canvas units, or else the reason it has none. Top-level groups that show become the
 * layers; any group without an id gets a new one, and the document is written out again. librsvg
 * then keeps the text and paints one layer group at a time onto a cairo surface as premultiplied
 * float RGBA. parse_path_data turns path data into polylines through NumberList and PathBuilder,
 * flattening curves and arcs into points.
 */
#include "artwork.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>

#include <gio/gio.h>
#include <librsvg/rsvg.h>
#include <opencv2/imgproc.hpp>
#include <pugixml.hpp>

namespace art {

namespace {

// ---------------------------------------------------------------------------------------------
// Numbers and transforms

// Splits on whitespace and commas; each piece must be a number.
class NumberList {
  public:
    // Holds only a view of the text, so the caller's string must outlive the list; reading starts
    // at character 0.
    explicit NumberList(std::string_view text) : text_(text) {}

    // Separators are skipped first, so text that ends in spaces or commas counts as done.
    [[nodiscard]] bool done() {
        skip();
        return pos_ >= text_.size();
    }

    // The next number, or nothing when the next thing is not a number.
    std::optional<double> next() {
        // Numbers need no separator between them: "10-5" reads as 10, then -5, because from_chars
        // stops at the minus sign.
        skip();
        double value = 0;
        const char* begin = text_.data() + pos_;
        const char* start = begin;
        // from_chars takes no leading '+', so parsing starts one character later; pos_ still moves
        // from `begin`, so the '+' is consumed too. For example, "+3,4" moves pos_ by 2.
        if (pos_ < text_.size() && text_[pos_] == '+')
            ++start;
        const auto [end, error] = std::from_chars(start, text_.data() + text_.size(), value);
        // On failure pos_ stays at the character that is not a number, so peek() can then read it
        // as a command letter.
        if (error != std::errc())
            return std::nullopt;
        pos_ += std::size_t(end - begin);
        return value;
    }

    // A 0-based character offset into the text, used in error messages.
    [[nodiscard]] std::size_t position() const { return pos_; }
    // Returns '\0' at the end of the text, which is never a command letter.
    [[nodiscard]] char peek() {
        skip();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }
    // Steps over exactly one character (the command letter just peeked) and skips nothing.
    void advance() { ++pos_; }

  private:
    // Commas count as whitespace, so "1,,2" and "1 , 2" both read as 1 and 2.
    void skip() {
        while (pos_ < text_.size() &&
               (std::isspace(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == ','))
            ++pos_;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The six numbers are in the order of SVG's matrix(a b c d e f).
struct Affine {
    // x' = a x + c y + e, y' = b x + d y + f
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

    Pt operator()(Pt p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }

    // (this * o)(p) == this(o(p))
    Affine operator*(const Affine& o) const {
        // Composes so that o is applied first. For example, translation(5, 0) * scale 2 gives a =
        // d = 2 and e = 5, and it sends (1, 0) to (7, 0).
        return {a * o.a + c * o.b, b * o.a + d * o.b,     a * o.c + c * o.d,
                b * o.c + d * o.d, a * o.e + c * o.f + e, b * o.e + d * o.f + f};
    }

    // Inverts the 2×2 part by its determinant; the new translation is minus that inverse applied
    // to (e, f). For example, translation(3, 4) becomes translation(-3, -4).
    [[nodiscard]] Affine inverse() const {
        const double det = a * d - b * c;
        const Affine inv{d / det, -b / det, -c / det, a / det, 0, 0};
        const Pt t = inv(Pt(e, f));
        return {inv.a, inv.b, inv.c, inv.d, -t.x, -t.y};
    }

    // How much lengths grow, on average.
    [[nodiscard]] double scale() const { return std::sqrt(std::abs(a * d - b * c)); }
};

Affine translation(double x, double y) {
    return {1, 0, 0, 1, x, y};
}

// ---------------------------------------------------------------------------------------------
// Path data

class PathBuilder {
  public:
    // Ends the open subpath and starts a new one at p, which is also where close() returns to.
    void move(Pt p) {
        finish();
        current_ = {p};
        start_ = p;
    }
    void line(Pt p) { current_.push_back(p); }
    // Needs a current point. The curve is flattened into points, with the step count taken from
    // the length of the control polygon, which bounds the curve's length, at about one point per 2
    // units. A polygon 100 long gives 50 steps, one 4 long gives 8 (the least), and the most is
    // 200.
    void cubic(Pt c1, Pt c2, Pt to) {
        const Pt from = current_.back();
        const double reach = cv::norm(c1 - from) + cv::norm(c2 - c1) + cv::norm(to - c2);
        const int steps = std::clamp(int(std::ceil(reach / 2)), 8, 200);
        for (int i = 1; i <= steps; ++i) {
            const double t = double(i) / steps, s = 1 - t;
            // The cubic Bernstein form at t; at i == steps it gives `to` exactly.
            current_.push_back(from * (s * s * s) + c1 * (3 * s * s * t) + c2 * (3 * s * t * t) +
                               to * (t * t * t));
        }
    }
    // An elliptical arc from the current point, as SVG's path data gives it.
    void arc(double rx, double ry, double rotation_degrees, bool large, bool sweep, Pt to) {
        const Pt from = current_.back();
        rx = std::abs(rx), ry = std::abs(ry);
        // A zero radius, or an end that equals the start, draws a straight line to `to`.
        if (rx < 1e-12 || ry < 1e-12 || cv::norm(to - from) < 1e-12) {
            line(to);
            return;
        }
        const double phi = rotation_degrees * std::numbers::pi / 180;
        const double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
        // The endpoints in the ellipse's own axes, halfway point at the origin.
        const Pt half = (from - to) * 0.5;
        const Pt p(cos_phi * half.x + sin_phi * half.y, -sin_phi * half.x + cos_phi * half.y);
        // Above 1, no ellipse of these radii passes through both ends. Scaling both radii by the
        // square root of reach makes one that just does. For example, from (0,0) to (10,0) with rx
        // = ry = 2: reach is 6.25, the radii become 5, and the centre is (5,0).
        const double reach = p.x * p.x / (rx * rx) + p.y * p.y / (ry * ry);
        if (reach > 1) // too small an ellipse to join them: grown just enough
            rx *= std::sqrt(reach), ry *= std::sqrt(reach);
        const double num = rx * rx * ry * ry - rx * rx * p.y * p.y - ry * ry * p.x * p.x;
        const double den = rx * rx * p.y * p.y + ry * ry * p.x * p.x;
        // Two centres fit; the sign of k picks one, taking the negative root when the large-arc
        // and sweep flags are equal.
        const double k = (large == sweep ? -1 : 1) * std::sqrt(std::max(0.0, num / den));
        const Pt c(k * rx * p.y / ry, -k * ry * p.x / rx);
        const Pt middle = (from + to) * 0.5;
        const Pt centre(cos_phi * c.x - sin_phi * c.y + middle.x,
                        sin_phi * c.x + cos_phi * c.y + middle.y);
        // Angles are measured on the unit circle after dividing by the radii, so a parameter t
        // maps back to the point (rx cos t, ry sin t).
        const double start = std::atan2((p.y - c.y) / ry, (p.x - c.x) / rx);
        double span = std::atan2((-p.y - c.y) / ry, (-p.x - c.x) / rx) - start;
        // With the sweep flag, the span is made positive (increasing angle); without it, negative.
        if (sweep && span < 0)
            span += 2 * std::numbers::pi;
        else if (!sweep && span > 0)
            span -= 2 * std::numbers::pi;
        // About 2 units of arc per step, from 8 to 200. A half circle of radius 5 gives
        // ceil(7.85), which is 8.
        const int steps = std::clamp(int(std::ceil(std::abs(span) * std::max(rx, ry) / 2)), 8, 200);
        for (int i = 1; i <= steps; ++i) {
            const double t = start + span * i / steps;
            const Pt q(rx * std::cos(t), ry * std::sin(t));
            // The last point is set to `to` itself, so rounding leaves no gap before the next
            // command.
            current_.push_back(i == steps ? to
                                          : Pt(centre.x + cos_phi * q.x - sin_phi * q.y,
                                               centre.y + sin_phi * q.x + cos_phi * q.y));
        }
    }
    // Joins back to the start unless already there. The next subpath then begins at that start, as
    // a Z followed by a drawing command needs.
    void close() {
        if (cv::norm(current_.back() - start_) > 1e-9)
            current_.push_back(start_);
        finish();
        current_ = {start_};
    }
    [[nodiscard]] Pt current() const { return current_.back(); }
    [[nodiscard]] bool started() const { return !current_.empty(); }

    // Moves the finished subpaths out; the builder is empty afterwards.
    std::vector<Polyline> result() {
        finish();
        return std::move(done_);
    }

  private:
    // A subpath of one point is dropped, so "M 5 5" on its own gives no polyline.
    void finish() {
        if (current_.size() > 1)
            done_.push_back(current_);
        current_.clear();
    }

    Polyline current_;
    Pt start_;
    std::vector<Polyline> done_;
};

} // namespace

// Reads SVG path data into one polyline per subpath, in the coordinates of the path, and throws
// ArtError with the character position at the first unreadable part.
std::vector<Polyline> parse_path_data(std::string_view data, const std::string& where) {
    NumberList numbers(data);
    PathBuilder path;
    char command = '\0';
    // Only meaningful while last_curve says the previous command was of the matching kind.
    Pt last_control; // the previous curve's second control point, for S and T
    char last_curve = '\0';
    const auto fail = [&](const std::string& what) -> void {
        throw ArtError(where + ": path data at character " + std::to_string(numbers.position()) +
                       ": " + what);
    };
    const auto number = [&]() {
        const auto value = numbers.next();
        if (!value)
            fail(std::string("expected a number for '") + command + "'");
        return *value;
    };
    // Relative points are added to the current point at the time each pair is read, so later pairs
    // build on the ones before.
    const auto point = [&](bool relative) {
        const double x = number();
        const double y = number();
        return relative ? path.current() + Pt(x, y) : Pt(x, y);
    };
    // Each pass reads one command's arguments. A number where a letter is expected repeats the
    // last command, so "L 1 2 3 4" draws two lines.
    while (!numbers.done()) {
        const char c = numbers.peek();
        if (std::isalpha(static_cast<unsigned char>(c))) {
            command = c;
            numbers.advance();
        } else if (command == '\0') {
            fail("expected a command");
        } else if (command == 'Z' || command == 'z') {
            fail("expected a command after 'Z'");
        }
        const bool relative = std::islower(static_cast<unsigned char>(command));
        const char upper = char(std::toupper(static_cast<unsigned char>(command)));
        // Every drawing command starts from the current point, so the first command of a path must
        // be M.
        if (upper != 'M' && upper != 'Z' && !path.started())
            fail("a path starts with 'M'");
        char curve = '\0';
        switch (upper) {
        case 'M':
            // The first m of a path is taken as absolute, since there is no current point for it
            // to be relative to.
            path.move(path.started() && relative ? point(true) : point(false));
            // Further number pairs after M continue as lines, staying relative if the m was
            // lowercase.
            command = relative ? 'l' : 'L'; // further pairs are lines
            break;
        case 'L':
            path.line(point(relative));
            break;
        case 'H': {
            const double x = number();
            path.line({relative ? path.current().x + x : x, path.current().y});
            break;
        }
        case 'V': {
            const double y = number();
            path.line({path.current().x, relative ? path.current().y + y : y});
            break;
        }
        case 'C': {
            const Pt c1 = point(relative), c2 = point(relative), to = point(relative);
            path.cubic(c1, c2, to);
            last_control = c2;
            curve = 'C';
            break;
        }
        case 'S': {
            const Pt from = path.current();
            // S reflects the previous C or S's second control point through the current point, or
            // else uses the current point. For example, current (10,0) and last control (8,2) give
            // c1 = (12,-2).
            const Pt c1 = last_curve == 'C' ? from * 2 - last_control : from;
            const Pt c2 = point(relative), to = point(relative);
            path.cubic(c1, c2, to);
            last_control = c2;
            curve = 'C';
            break;
        }
        case 'Q':
        case 'T': {
            const Pt from = path.current();
            Pt q;
            if (upper == 'Q')
                q = point(relative);
            else
                q = last_curve == 'Q' ? from * 2 - last_control : from;
            const Pt to = point(relative);
            // Raises the quadratic to a cubic, with each control point two thirds of the way to q.
            // From (0,0) through q = (3,3) to (6,0), the controls are (2,2) and (4,2).
            path.cubic(from + (q - from) * (2.0 / 3), to + (q - to) * (2.0 / 3), to);
            last_control = q;
            curve = 'Q';
            break;
        }
        case 'A': {
            const double rx = number(), ry = number(), rotation = number();
            // The flags are read as numbers; any value but zero is true.
            const bool large = number() != 0, sweep = number() != 0;
            path.arc(rx, ry, rotation, large, sweep, point(relative));
            break;
        }
        case 'Z':
            path.close();
            break;
        default:
            fail(std::string("unsupported command '") + command + "'");
        }
        // Only curve commands set `curve`, so after any other command, S and T start from the
        // current point.
        last_curve = curve;
    }
    return path.result();
}

namespace {

// ---------------------------------------------------------------------------------------------
// The document's structure, read with pugixml: layers, visibility, transforms and guide shapes

// An element's name without a namespace prefix ("svg:g" is a "g").
std::string_view local_name(const pugi::xml_node& node) {
    // With no colon, the whole name is kept.
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A presentation property, from the style attribute or else the attribute of that name.
std::string property(const pugi::xml_node& node, std::string_view key) {
    // Reads "key: value; key: value" pairs from style. A match there wins over the attribute; with
    // neither, the result is empty.
    const std::string_view style = node.attribute("style").value();
    for (std::size_t at = 0; at < style.size();) {
        const std::size_t end = std::min(style.find(';', at), style.size());
        const std::string_view item = style.substr(at, end - at);
        if (const auto colon = item.find(':'); colon != std::string_view::npos) {
            const auto trim = [](std::string_view s) {
                const auto first = s.find_first_not_of(" \t\n\r");
                return first == std::string_view::npos
                           ? std::string_view{}
                           : s.substr(first, s.find_last_not_of(" \t\n\r") - first + 1);
            };
            // Keys and values are trimmed, so "display : none " matches "display" and gives
            // "none".
            if (trim(item.substr(0, colon)) == key)
                return std::string(trim(item.substr(colon + 1)));
        }
        // Moves past the ';'. After the last item this goes beyond the end and ends the loop.
        at = end + 1;
    }
    return node.attribute(std::string(key).c_str()).value();
}

// Either CSS way of hiding counts, in style or as an attribute.
bool hidden(const pugi::xml_node& node) {
    return property(node, "display") == "none" || property(node, "visibility") == "hidden";
}

// Where messages point: "file:line".
class Locator {
  public:
    // Keeps a view of the text, which must outlive the locator; read_svg's text does.
    Locator(std::string_view text, std::string name) : text_(text), name_(std::move(name)) {}

    // Lines are counted from 1; an offset inside the third line has two newlines before it, giving
    // "name:3". Offsets are clamped into the text.
    [[nodiscard]] std::string at(std::ptrdiff_t offset) const {
        const auto end = text_.begin() + std::clamp<std::ptrdiff_t>(offset, 0, text_.size());
        return name_ + ":" + std::to_string(1 + std::count(text_.begin(), end, '\n'));
    }
    [[nodiscard]] std::string at(const pugi::xml_node& node) const {
        // pugixml's byte offset of the node within the buffer it parsed, which is this locator's
        // text.
        return at(node.offset_debug());
    }
    [[nodiscard]] const std::string& name() const { return name_; }

  private:
    std::string_view text_;
    std::string name_;
};

// Transform functions compose left to right, so the rightmost one acts on points first.
// "translate(10) scale(2)" sends (1,1) to (12,2). Text that is empty or only separators gives the
// identity.
Affine parse_transform(const std::string& text, const std::string& where) {
    Affine out;
    std::size_t pos = 0;
    const auto fail = [&]() { throw ArtError(where + ": unreadable transform \"" + text + "\""); };
    while (true) {
        pos = text.find_first_not_of(" \t\n\r,", pos);
        if (pos == std::string::npos)
            return out;
        const std::size_t open = text.find('(', pos), close = text.find(')', pos);
        if (open == std::string::npos || close == std::string::npos || close < open)
            fail();
        std::string kind = text.substr(pos, open - pos);
        // Trailing blanks are trimmed, so "scale (2)" is read as scale; leading ones were skipped
        // above.
        kind.erase(kind.find_last_not_of(" \t\n\r") + 1);
        NumberList list(std::string_view(text).substr(open + 1, close - open - 1));
        std::vector<double> v;
        while (auto n = list.next())
            v.push_back(*n);
        // Everything between the parentheses must be numbers.
        if (!list.done())
            fail();
        Affine t;
        // Rotate and the skews take degrees in the first number.
        const double rad = v.empty() ? 0 : v[0] * std::numbers::pi / 180;
        if (kind == "matrix" && v.size() == 6)
            t = {v[0], v[1], v[2], v[3], v[4], v[5]};
        else if (kind == "translate" && (v.size() == 1 || v.size() == 2))
            t = translation(v[0], v.size() == 2 ? v[1] : 0);
        else if (kind == "scale" && (v.size() == 1 || v.size() == 2))
            t = {v[0], 0, 0, v.size() == 2 ? v[1] : v[0], 0, 0};
        else if (kind == "rotate" && (v.size() == 1 || v.size() == 3)) {
            t = {std::cos(rad), std::sin(rad), -std::sin(rad), std::cos(rad), 0, 0};
            // Rotating about (cx, cy): move that point to the origin, rotate, then move it back.
            if (v.size() == 3)
                t = translation(v[1], v[2]) * t * translation(-v[1], -v[2]);
        } else if (kind == "skewX" && v.size() == 1)
            t = {1, 0, std::tan(rad), 1, 0, 0};
        else if (kind == "skewY" && v.size() == 1)
            t = {1, std::tan(rad), 0, 1, 0, 0};
        else
            fail();
        out = out * t;
        pos = close + 1;
    }
}

// Empty text gives an empty list; anything that is not a number throws.
std::vector<double> numbers_of(const std::string& text, const std::string& where) {
    NumberList list(text);
    std::vector<double> v;
    while (auto n = list.next())
        v.push_back(*n);
    if (!list.done())
        throw ArtError(where + ": expected numbers, not \"" + text + "\"");
    return v;
}

// A length attribute in user units; only plain numbers and "px" are taken.
double length(const pugi::xml_node& node, const char* key, const Locator& where) {
    // A missing attribute counts as 0. Only a "px" suffix is taken off, so "10mm" throws.
    const pugi::xml_attribute attribute = node.attribute(key);
    if (!attribute)
        return 0;
    std::string text = attribute.value();
    if (text.ends_with("px"))
        text.resize(text.size() - 2);
    const auto v = numbers_of(text, where.at(node));
    if (v.size() != 1)
        throw ArtError(where.at(node) + ": " + key + " must be a number");
    return v[0];
}

// A shape's outline in its own units, one polyline per subpath.
std::vector<Polyline> shape_outline(const pugi::xml_node& node, const Locator& where) {
    // Throws ArtError for anything that is not a shape; read_svg keeps that message under the
    // element's id.
    const std::string_view tag = local_name(node);
    const auto n = [&](const char* key) { return length(node, key, where); };
    if (tag == "path")
        return parse_path_data(node.attribute("d").value(), where.at(node));
    if (tag == "circle" || tag == "ellipse") {
        const Pt centre(n("cx"), n("cy"));
        const double rx = tag == "circle" ? n("r") : n("rx");
        const double ry = tag == "circle" ? rx : n("ry");
        Polyline ring;
        // About 1.5 points per unit of the larger radius, from 24 to 256: r = 10 gives 24, r = 100
        // gives 150.
        const int steps = std::clamp(int(std::ceil(std::max(rx, ry) * 1.5)), 24, 256);
        for (int i = 0; i <= steps; ++i) {
            // i % steps makes the last point equal the first, closing the ring exactly.
            const double t = 2 * std::numbers::pi * (i % steps) / steps;
            ring.push_back(centre + Pt(rx * std::cos(t), ry * std::sin(t)));
        }
        return {ring};
    }
    if (tag == "rect") {
        const double x = n("x"), y = n("y"), w = n("width"), h = n("height");
        // The rectangle as a closed ring of five points, starting and ending at (x, y).
        return {{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}}};
    }
    if (tag == "line")
        return {{{n("x1"), n("y1")}, {n("x2"), n("y2")}}};
    if (tag == "polygon" || tag == "polyline") {
        const auto v = numbers_of(node.attribute("points").value(), where.at(node));
        Polyline line;
        // Numbers are taken in pairs; a trailing odd number is dropped.
        for (std::size_t i = 0; i + 1 < v.size(); i += 2)
            line.emplace_back(v[i], v[i + 1]);
        // A polygon is closed by repeating its first point.
        if (tag == "polygon" && !line.empty())
            line.push_back(line.front());
        return {line};
    }
    throw ArtError(where.at(node) + ": <" + std::string(tag) +
                   "> is not a shape (a guide is a path, line, polyline, polygon, rect, circle "
                   "or ellipse)");
}

// ---------------------------------------------------------------------------------------------
// Painting, with librsvg onto cairo image surfaces

struct GObjectRelease {
    // Deleters, so that unique_ptr releases each GLib, cairo and GError object on every path,
    // including throws.
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct SurfaceRelease {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoRelease {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
};
struct ErrorRelease {
    void operator()(GError* error) const { g_error_free(error); }
};
using SvgHandle = std::unique_ptr<RsvgHandle, GObjectRelease>;
using Surface = std::unique_ptr<cairo_surface_t, SurfaceRelease>;
using Cairo = std::unique_ptr<cairo_t, CairoRelease>;
using Error = std::unique_ptr<GError, ErrorRelease>;

SvgHandle open_svg(const std::string& text, const std::filesystem::path& base,
                   const std::string& name) {
    // The stream reads the text's bytes in place, with no destroy function; it is read while the
    // handle is built below.
    const std::unique_ptr<GInputStream, GObjectRelease> stream(
        g_memory_input_stream_new_from_data(text.data(), gssize(text.size()), nullptr));
    // Images the art links to are looked for beside it.
    const std::unique_ptr<GFile, GObjectRelease> base_file(
        g_file_new_for_path(std::filesystem::absolute(base).string().c_str()));
    GError* raw = nullptr;
    SvgHandle handle(rsvg_handle_new_from_stream_sync(stream.get(), base_file.get(),
                                                      RSVG_HANDLE_FLAGS_NONE, nullptr, &raw));
    const Error error(raw);
    if (!handle) {
        // libxml2 says where: "... on line 4 column 11 of data: what".
        const std::string message = error ? error->message : "librsvg cannot read it";
        // Turns libxml2's message into "name:4: what" when it has a line; otherwise the whole
        // message follows the name.
        unsigned line = 0;
        const auto on_line = message.find(" on line ");
        const auto what = message.find(": ", on_line == std::string::npos ? 0 : on_line);
        if (on_line != std::string::npos && what != std::string::npos &&
            std::sscanf(message.c_str() + on_line, " on line %u", &line) == 1)
            throw ArtError(name + ":" + std::to_string(line) + ": " + message.substr(what + 2));
        throw ArtError(name + ": " + message);
    }
    return handle;
}

// An SVG file: its structure read once, its layers painted by librsvg on demand.
class SvgArt final : public ArtSource {
  public:
    std::string name;
    cv::Size2d size;
    // Moves the viewBox corner to the origin; the identity when the canvas comes from width and
    // height.
    Affine to_canvas;               // user units of the root to canvas units
    std::vector<std::string> names; // the layers', back to front
    struct Layer {
        // The id of the layer's group, which librsvg paints the layer by.
        std::string id; // of its group, which librsvg paints it by
        Blend blend;
    };
    std::map<std::string, Layer, std::less<>> by_name;
    // Filled for every element with an id whose outline could be read, already in canvas units.
    std::map<std::string, std::vector<Polyline>, std::less<>> shapes; // outlines by id, canvas
    // For ids whose element could not be read as a shape, the error to raise if that id is asked
    // for as a guide.
    std::map<std::string, std::string, std::less<>> shape_errors;     // ids that are no shape
    // Owns the librsvg handle that paint() draws from.
    SvgHandle svg;

    [[nodiscard]] cv::Size2d canvas() const override { return size; }
    [[nodiscard]] const std::vector<std::string>& layers() const override { return names; }
    [[nodiscard]] cv::Mat paint(const std::string& layer, Pt corner, double scale,
                                cv::Size raster) const override;
    [[nodiscard]] std::vector<Polyline> outline(const std::string& id) const override;
    [[nodiscard]] Blend blend(const std::string& layer) const override { return find(layer).blend; }

  private:
    // Takes a string_view, which the std::less<> comparator allows without building a string.
    [[nodiscard]] const Layer& find(std::string_view layer) const {
        const auto it = by_name.find(layer);
        if (it == by_name.end())
            throw ArtError(name + ": no layer \"" + std::string(layer) + "\"");
        return it->second;
    }
};

// mix-blend-mode as the model's blend modes have it: the darkening one, and the lightening ones
// as adding light.
Blend blend_mode(const std::string& css) {
    if (css == "multiply")
        return Blend::multiply;
    if (css == "screen" || css == "plus-lighter" || css == "color-dodge" || css == "lighten")
        return Blend::additive;
    return Blend::normal;
}

} // namespace

// Parses the text twice: once with pugixml for structure, guides and layers, then with librsvg for
// painting. `folder` is where linked images are looked for.
std::unique_ptr<ArtSource> read_svg(std::string_view text, const std::string& name,
                                    const std::filesystem::path& folder) {
    auto impl = std::make_unique<SvgArt>();
    impl->name = name;
    const Locator where(text, name);
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
    if (!parsed)
        throw ArtError(where.at(parsed.offset) + ": " + parsed.description());
    const pugi::xml_node root = document.document_element();
    if (local_name(root) != "svg")
        throw ArtError(where.at(root) + ": the file is not SVG (its root is <" +
                       std::string(root.name()) + ">)");

    // The canvas is the viewBox, or else the width and height in user units.
    if (const pugi::xml_attribute box = root.attribute("viewBox")) {
        const auto v = numbers_of(box.value(), where.at(root));
        // Exactly four numbers with a positive width and height. "10 20 100 50" gives a 100×50
        // canvas, with (10,20) at the canvas origin.
        if (v.size() != 4 || v[2] <= 0 || v[3] <= 0)
            throw ArtError(where.at(root) + ": the viewBox must be \"x y width height\"");
        impl->size = {v[2], v[3]};
        impl->to_canvas = translation(-v[0], -v[1]);
    } else {
        // Without a viewBox, width and height must be plain numbers or px, and user units are
        // canvas units.
        impl->size = {length(root, "width", where), length(root, "height", where)};
        if (impl->size.width <= 0 || impl->size.height <= 0)
            throw ArtError(where.at(root) + ": needs a viewBox, or a width and height in pixels");
    }

    // Every element with an id, for the guides: its outline in canvas units if it is a shape.
    std::set<std::string> used_ids;
    const std::function<void(const pugi::xml_node&, const Affine&)> walk =
        [&](const pugi::xml_node& node, const Affine& parent) {
            Affine ctm = parent;
            // The parent's matrix on the left, so the element's own transform acts first, as in
            // SVG.
            if (const pugi::xml_attribute t = node.attribute("transform"))
                ctm = parent * parse_transform(t.value(), where.at(node));
            if (const std::string id = node.attribute("id").value(); !id.empty()) {
                used_ids.insert(id);
                // A bad shape is recorded and not thrown, so only asking for that id as a guide
                // fails; a bad transform still fails the whole read.
                try {
                    std::vector<Polyline> lines = shape_outline(node, where);
                    for (Polyline& line : lines)
                        for (Pt& p : line)
                            p = ctm(p);
                    impl->shapes[id] = std::move(lines);
                } catch (const ArtError& e) {
                    impl->shape_errors[id] = e.what();
                }
            }
            for (const pugi::xml_node& child : node.children())
                if (child.type() == pugi::node_element)
                    walk(child, ctm);
        };
    // Starts with to_canvas, so every outline comes out in canvas units, the root's own transform
    // included.
    walk(root, impl->to_canvas);

    // The layers: top-level groups that show, named by their label (an editor's layer name) or
    // else their id. librsvg paints a layer by its id, so a group without one is given one.
    bool ids_added = false;
    // Only direct children of the root are candidates for layers.
    for (pugi::xml_node group : root.children()) {
        if (group.type() != pugi::node_element || local_name(group) != "g" || hidden(group))
            continue;
        std::string label = group.attribute("inkscape:label").value();
        std::string id = group.attribute("id").value();
        if (id.empty()) {
            // Takes the first "layer-n" not yet used: with layer-1 taken, a group gets layer-2.
            for (int n = 1; id.empty() || used_ids.contains(id); ++n)
                id = "layer-" + std::to_string(n);
            used_ids.insert(id);
            // Written into the tree, so the text written out below carries the id for librsvg to
            // find.
            group.append_attribute("id") = id.c_str();
            ids_added = true;
        }
        const std::string layer = label.empty() ? id : label;
        const SvgArt::Layer found{id, blend_mode(property(group, "mix-blend-mode"))};
        if (!impl->by_name.emplace(layer, found).second)
            throw ArtError(where.at(group) + ": two layers are named \"" + layer + "\"");
        // Document order, so later groups, painted over earlier ones, come later in the list.
        impl->names.push_back(layer);
    }

    // The text is used as given unless ids were added; then it is written out raw, without added
    // indentation.
    std::string svg(text);
    if (ids_added) {
        std::ostringstream out;
        document.save(out, "", pugi::format_raw);
        svg = out.str();
    }
    impl->svg = open_svg(svg, folder, name);
    return impl;
}

namespace {

cv::Mat SvgArt::paint(const std::string& layer, Pt corner, double scale, cv::Size raster) const {
    // librsvg picks the element to paint by "#id".
    const std::string element = "#" + find(layer).id;
    // A premultiplied 8-bit surface the size of the raster, starting out transparent.
    const Surface surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, raster.width, raster.height));
    const Cairo cairo(cairo_create(surface.get()));
    // Scale, then translate: canvas point `corner` lands at pixel (0,0) and one canvas unit spans
    // `scale` pixels. With corner (100,50) and scale 2, the point (110,50) lands at pixel (20,0).
    cairo_scale(cairo.get(), scale, scale);
    cairo_translate(cairo.get(), -corner.x, -corner.y);
    // The viewport is the canvas in user units, so the document's viewBox is mapped onto canvas
    // units.
    const RsvgRectangle viewport{0, 0, size.width, size.height};
    GError* raw = nullptr;
    const bool painted =
        rsvg_handle_render_layer(svg.get(), cairo.get(), element.c_str(), &viewport, &raw);
    const Error error(raw);
    if (!painted)
        throw ArtError(name + ": cannot paint the layer \"" + layer +
                       "\": " + (error ? error->message : "librsvg failed"));
    // Flushes pending drawing before the pixels are read directly.
    cairo_surface_flush(surface.get());
    // Cairo's ARGB32 is premultiplied, in native byte order: blue, green, red, alpha here.
    const cv::Mat bgra(raster, CV_8UC4, cairo_image_surface_get_data(surface.get()),
                       std::size_t(cairo_image_surface_get_stride(surface.get())));
    cv::Mat rgba, out;
    // The matrix above only wraps the surface's memory, with its stride; this conversion copies
    // the pixels before the surface is destroyed.
    cv::cvtColor(bgra, rgba, cv::COLOR_BGRA2RGBA);
    // To floats from 0 to 1, still premultiplied.
    rgba.convertTo(out, CV_32FC4, 1.0 / 255);
    return out;
}

// Returns a copy of the stored outline. For an id whose element was no shape, it raises that
// element's recorded error; for an unknown id, it reports the missing id.
std::vector<Polyline> SvgArt::outline(const std::string& id) const {
    if (const auto it = shapes.find(id); it != shapes.end())
        return it->second;
    if (const auto it = shape_errors.find(id); it != shape_errors.end())
        throw ArtError(it->second);
    throw ArtError(name + ": no shape has the id \"" + id + "\"");
}

} // namespace

} // namespace art

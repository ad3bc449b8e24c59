/*
 * Reads a limited subset of SVG and rasterises its top-level groups as separate layers. XmlReader
 * turns the text into an XmlNode tree that keeps line numbers. DocumentBuilder turns that tree
 * into Elements: it rejects any element, attribute or value outside the subset with an ArtError
 * naming the file and line, then computes each element's canvas transform and id table, and then
 * links clip, filter, gradient and <use> references by pointer. Artwork::parse lists the visible
 * top-level <g> elements as layers. Painter draws one layer into a premultiplied float RGBA
 * raster, using temporary rasters for opacity, clipping and blur.
 */
#include "vector_art.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>

#include <opencv2/imgproc.hpp>

namespace art {

namespace {

// ---------------------------------------------------------------------------------------------
// XML: elements, attributes and line numbers; text, comments and declarations are skipped.

struct XmlNode {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<XmlNode> children;
    // The 1-based line of the element's opening '<', used in error messages.
    int line = 0;
};

// A recursive-descent reader that only ever moves forwards through a view it does not own. name_
// is kept by reference, so both the text and the name must outlive the reader. Every error throws
// ArtError as "name:line: what".
class XmlReader {
  public:
    XmlReader(std::string_view text, const std::string& name) : text_(text), name_(name) {}

    // Accepts exactly one root element, with only whitespace, comments, declarations or a doctype
    // before and after it.
    XmlNode document() {
        skip_misc();
        if (!at("<"))
            fail("expected the <svg> element");
        XmlNode root = element();
        skip_misc();
        if (pos_ < text_.size())
            fail("unexpected content after the root element");
        return root;
    }

  private:
    [[noreturn]] void fail(const std::string& what) {
        throw ArtError(name_ + ":" + std::to_string(line()) + ": " + what);
    }

    // Counted on from where it was last asked, since reading only moves forwards.
    [[nodiscard]] int line() {
        // Only the newlines between the last position asked about and the current one are counted.
        // For example, if the line was asked at position 10 and three newlines lie between 10 and
        // 40, asking at 40 adds 3 and scans only that stretch. This works because pos_ never moves
        // backwards.
        line_ += int(std::count(text_.begin() + long(counted_), text_.begin() + long(pos_), '\n'));
        counted_ = pos_;
        return line_;
    }

    // substr stops at the end of the text, so a pattern longer than what remains compares shorter
    // and never matches.
    [[nodiscard]] bool at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

    // Leaves pos_ just after the first occurrence of `end`, so the terminator itself is consumed.
    void skip_past(std::string_view end) {
        const std::size_t found = text_.find(end, pos_);
        if (found == std::string_view::npos)
            fail("expected \"" + std::string(end) + "\"");
        pos_ = found + end.size();
    }

    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }

    // Whitespace, comments, the XML declaration and a doctype.
    void skip_misc() {
        // Loops so that several comments or declarations in a row are all skipped, with whitespace
        // between them.
        for (;;) {
            skip_space();
            if (at("<!--"))
                skip_past("-->");
            else if (at("<?"))
                skip_past("?>");
            else if (at("<!DOCTYPE"))
                skip_past(">");
            else
                return;
        }
    }

    // Letters, digits and ":_-." form a name, so a prefixed name such as "xlink:href" comes back
    // whole and is handled later. An empty name fails.
    std::string name() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                std::string_view(":_-.").find(text_[pos_]) != std::string_view::npos))
            ++pos_;
        if (pos_ == start)
            fail("expected a name");
        return std::string(text_.substr(start, pos_ - start));
    }

    // Handles the five named entities and decimal character references such as "&#38;". A
    // hexadecimal reference "&#x...;" falls through to the unknown-entity failure.
    std::string unescape(std::string_view raw) {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const std::size_t end = raw.find(';', i);
            if (end == std::string_view::npos)
                fail("an '&' that starts no entity");
            const std::string_view entity = raw.substr(i + 1, end - i - 1);
            static const std::map<std::string_view, char> named = {
                {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            if (const auto it = named.find(entity); it != named.end())
                out += it->second;
            else if (entity.size() > 1 && entity[0] == '#' && entity[1] != 'x')
                out += char(std::stoi(std::string(entity.substr(1))));
            else
                fail("unknown entity &" + std::string(entity) + ";");
            // Jumps to the ';', and the loop's ++i then steps past it.
            i = end;
        }
        return out;
    }

    // Entered with pos_ on '<'. It reads the tag name, then attributes up to "/>" (an empty
    // element) or ">", then content up to the matching close tag. Attribute values run to the next
    // quote of the same kind and are unescaped. Repeated attributes are all kept, in order.
    XmlNode element() {
        XmlNode node;
        // Taken before the '<' is consumed, so it is the line of the tag itself.
        node.line = line();
        ++pos_; // '<'
        node.name = name();
        for (;;) {
            skip_space();
            if (at("/>")) {
                pos_ += 2;
                return node;
            }
            if (at(">")) {
                ++pos_;
                break;
            }
            std::string key = name();
            skip_space();
            if (!at("="))
                fail("expected '=' after " + key);
            ++pos_;
            skip_space();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\''))
                fail("expected a quoted value for " + key);
            const char quote = text_[pos_++];
            const std::size_t end = text_.find(quote, pos_);
            if (end == std::string_view::npos)
                fail("unterminated value of " + key);
            node.attributes.emplace_back(std::move(key), unescape(text_.substr(pos_, end - pos_)));
            pos_ = end + 1;
        }
        for (;;) {
            // Any text between tags is skipped by jumping straight to the next '<'. Only comments,
            // CDATA, the close tag and child elements are recognised after it.
            const std::size_t tag = text_.find('<', pos_);
            if (tag == std::string_view::npos)
                fail("<" + node.name + "> is not closed");
            pos_ = tag;
            if (at("<!--")) {
                skip_past("-->");
            } else if (at("<![CDATA[")) {
                skip_past("]]>");
            } else if (at("</")) {
                pos_ += 2;
                // The close tag must carry exactly this element's name, so mismatched nesting
                // fails here.
                if (name() != node.name)
                    fail("expected </" + node.name + ">");
                skip_space();
                if (!at(">"))
                    fail("expected '>'");
                ++pos_;
                return node;
            } else {
                node.children.push_back(element());
            }
        }
    }

    // A view of the caller's text; the reader copies nothing.
    std::string_view text_;
    const std::string& name_;
    std::size_t pos_ = 0;
    // The position up to which line_ already counts newlines.
    std::size_t counted_ = 0;
    int line_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Numbers, colours and transforms

// Splits on whitespace and commas; each piece must be a number.
class NumberList {
  public:
    // A tokenizer over a view of the caller's text. Whitespace and commas separate the numbers,
    // and any number of them may stand together, so "10,20 30" gives 10, 20 and 30.
    explicit NumberList(std::string_view text) : text_(text) {}

    [[nodiscard]] bool done() {
        skip();
        return pos_ >= text_.size();
    }

    // The next number, or nothing when the next thing is not a number.
    std::optional<double> next() {
        skip();
        double value = 0;
        const char* begin = text_.data() + pos_;
        const char* start = begin;
        if (pos_ < text_.size() && text_[pos_] == '+')
            ++start;
        // std::from_chars stops at the first character that cannot continue the number. So "10-5"
        // gives 10 and then -5, as SVG path data expects. It also accepts "inf" and "nan", which
        // callers that need finite values check for. A leading '+' is not accepted by from_chars,
        // so it is stepped over first.
        const auto [end, error] = std::from_chars(start, text_.data() + text_.size(), value);
        // On failure pos_ stays on the character that is not a number, so a caller can read it as
        // a command letter or report its position.
        if (error != std::errc())
            return std::nullopt;
        // Measured from `begin`, so a skipped '+' is consumed too.
        pos_ += std::size_t(end - begin);
        return value;
    }

    [[nodiscard]] std::size_t position() const { return pos_; }
    // Returns '\0' at the end of the text. Separators are skipped first, so this is the first
    // character of the next token.
    [[nodiscard]] char peek() {
        skip();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }
    // Consumes one character, such as a path command letter that peek showed.
    void advance() { ++pos_; }

  private:
    void skip() {
        while (pos_ < text_.size() &&
               (std::isspace(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == ','))
            ++pos_;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// A 2-D affine map with coefficients in the order of SVG's matrix(a b c d e f).
struct Affine {
    // x' = a x + c y + e, y' = b x + d y + f
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

    Pt operator()(Pt p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }

    // (this * o)(p) == this(o(p))
    Affine operator*(const Affine& o) const {
        // For example, translation(10, 0) * scale 2 has a = 2 and e = 10, and maps (1, 0) to (12,
        // 0): the scale applies first, then the shift.
        return {a * o.a + c * o.b, b * o.a + d * o.b,     a * o.c + c * o.d,
                b * o.c + d * o.d, a * o.e + c * o.f + e, b * o.e + d * o.f + f};
    }

    [[nodiscard]] Affine inverse() const {
        // Inverts the 2x2 part through its determinant, then sends the offset (e, f) through that
        // inverse and negates it. For example, the inverse of translation(3, 4) is translation(-3,
        // -4).
        const double det = a * d - b * c;
        const Affine inv{d / det, -b / det, -c / det, a / det, 0, 0};
        const Pt t = inv(Pt(e, f));
        return {inv.a, inv.b, inv.c, inv.d, -t.x, -t.y};
    }

    // How much lengths grow, on average.
    [[nodiscard]] double scale() const { return std::sqrt(std::abs(a * d - b * c)); }
};

// The shift by (x, y), written with the same coefficient order as matrix().
Affine translation(double x, double y) {
    return {1, 0, 0, 1, x, y};
}

// An empty rectangle stands for nothing painted and is passed over, so the union covers only the
// non-empty ones.
cv::Rect2d unite(const cv::Rect2d& a, const cv::Rect2d& b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return a | b;
}

// Used to widen a region by half a stroke width or by a blur's reach. An empty region stays empty.
cv::Rect2d grown(const cv::Rect2d& r, double by) {
    return r.empty() ? r : cv::Rect2d(r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by);
}

cv::Rect2d bounds_of(const std::vector<Polyline>& lines, const Affine& ctm) {
    // The extremes start out of reach, so they stay inverted only when there are no points at all,
    // which returns an empty rectangle.
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (const Polyline& line : lines) {
        for (Pt p : line) {
            const Pt q = ctm(p);
            x0 = std::min(x0, q.x), y0 = std::min(y0, q.y);
            x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
        }
    }
    if (x1 < x0)
        return {};
    // A shape with no width or height still paints its antialiased edge.
    return {x0, y0, std::max(x1 - x0, 1e-6), std::max(y1 - y0, 1e-6)};
}

// ---------------------------------------------------------------------------------------------
// Path data

class PathBuilder {
  public:
    // Ends the current subpath and starts a new one; start_ is where 'Z' returns to.
    void move(Pt p) {
        finish();
        current_ = {p};
        start_ = p;
    }
    void line(Pt p) { current_.push_back(p); }
    // Flattens the curve into straight segments, roughly one per two units of control-polygon
    // length, at least 8 and at most 200. For example, a polygon 30 units long gives 15 segments.
    // Points are taken from t = 1/steps up to 1, because the start point is already in the
    // polyline. It needs a current point, which parse_path_data makes sure of.
    void cubic(Pt c1, Pt c2, Pt to) {
        const Pt from = current_.back();
        const double reach = cv::norm(c1 - from) + cv::norm(c2 - c1) + cv::norm(to - c2);
        const int steps = std::clamp(int(std::ceil(reach / 2)), 8, 200);
        for (int i = 1; i <= steps; ++i) {
            const double t = double(i) / steps, s = 1 - t;
            current_.push_back(from * (s * s * s) + c1 * (3 * s * s * t) + c2 * (3 * s * t * t) +
                               to * (t * t * t));
        }
    }
    // Ends the subpath on its first point, adding that point only if the last one is not already
    // there. It then restarts at the start point, so that a command after 'Z' that has no 'M'
    // continues from there.
    void close() {
        if (cv::norm(current_.back() - start_) > 1e-9)
            current_.push_back(start_);
        finish();
        current_ = {start_};
    }
    [[nodiscard]] Pt current() const { return current_.back(); }
    [[nodiscard]] bool started() const { return !current_.empty(); }

    // Moves the finished polylines out, so each builder gives one result.
    std::vector<Polyline> result() {
        finish();
        return std::move(done_);
    }

  private:
    // A polyline with a single point, such as an 'M' followed by nothing, is dropped.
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

// Parses SVG path data into polylines in the element's own units, throwing ArtError with `where`
// and the character position. A number with no command letter before it repeats the previous
// command, and after 'M' the repeats are lines. Arcs are not supported and fail in the default
// case.
std::vector<Polyline> parse_path_data(std::string_view data, const std::string& where) {
    NumberList numbers(data);
    PathBuilder path;
    char command = '\0';
    // last_control and last_curve let 'S' and 'T' reflect the previous curve's control point.
    // last_curve is reset on every command, so the reflection only happens right after a curve of
    // the matching kind.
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
    const auto point = [&](bool relative) {
        const double x = number();
        const double y = number();
        return relative ? path.current() + Pt(x, y) : Pt(x, y);
    };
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
        // Any drawing command before the first 'M' fails.
        if (upper != 'M' && upper != 'Z' && !path.started())
            fail("a path starts with 'M'");
        char curve = '\0';
        switch (upper) {
        case 'M':
            // The path's first 'M' is taken as absolute even when written 'm'. A later 'm' is
            // relative to the current point.
            path.move(path.started() && relative ? point(true) : point(false));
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
            // All three pairs are read before the curve is added, so every relative pair is taken
            // from the same start point.
            const Pt c1 = point(relative), c2 = point(relative), to = point(relative);
            path.cubic(c1, c2, to);
            last_control = c2;
            curve = 'C';
            break;
        }
        case 'S': {
            const Pt from = path.current();
            // Reflects the previous control point through the current point. For example, a
            // previous control at (4, 2) and a current point at (6, 0) give (8, -2). After any
            // command other than 'C' or 'S', the current point is used instead.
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
            // A quadratic curve is raised to an exact cubic: each control point lies two thirds of
            // the way from an end point towards q. For example, from (0, 0) through q = (3, 3) to
            // (6, 0), the controls are (2, 2) and (4, 2).
            path.cubic(from + (q - from) * (2.0 / 3), to + (q - to) * (2.0 / 3), to);
            last_control = q;
            curve = 'Q';
            break;
        }
        case 'Z':
            path.close();
            break;
        default:
            fail(std::string("unsupported command '") + command + "'");
        }
        last_curve = curve;
    }
    return path.result();
}

namespace {

// Accepts "#rrggbb", "#rgb", "white" and "black", and returns RGB from 0 to 1. Any other text
// gives nothing, so the caller decides how to fail.
std::optional<cv::Vec3f> parse_colour(std::string_view text) {
    const auto hex = [&](std::size_t at, std::size_t digits) {
        int value = 0;
        const auto [end, error] =
            std::from_chars(text.data() + at, text.data() + at + digits, value, 16);
        // All the digits must be used, so a value such as "#12345g" is rejected.
        if (error != std::errc() || end != text.data() + at + digits)
            return -1;
        // A single digit is repeated: "f" gives 0xff = 255, and "8" gives 136.
        return digits == 1 ? value * 17 : value;
    };
    if (text.size() == 7 && text[0] == '#') {
        const int r = hex(1, 2), g = hex(3, 2), b = hex(5, 2);
        if (r >= 0 && g >= 0 && b >= 0)
            return cv::Vec3f(float(r), float(g), float(b)) / 255.0f;
    }
    if (text.size() == 4 && text[0] == '#') {
        const int r = hex(1, 1), g = hex(2, 1), b = hex(3, 1);
        if (r >= 0 && g >= 0 && b >= 0)
            return cv::Vec3f(float(r), float(g), float(b)) / 255.0f;
    }
    if (text == "white")
        return cv::Vec3f(1, 1, 1);
    if (text == "black")
        return cv::Vec3f(0, 0, 0);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The document: elements checked and with their references resolved

struct Element;

struct Paint {
    // The default kind is none, which paints nothing.
    enum class Kind { none, colour, gradient } kind = Kind::none;
    cv::Vec3f colour;
    std::string reference;             // a gradient's id, until resolved
    // Set by DocumentBuilder::resolve from `reference`. It points at an element of the same
    // document tree.
    const Element* gradient = nullptr; // resolved
};

struct Stop {
    // Offsets of a gradient's stops never decrease: each is raised to at least the one before it
    // when the stops are read.
    double offset;
    cv::Vec4f colour; // straight RGBA
};

struct Element {
    // The kind decides which of the fields below are filled in; the others keep their defaults.
    enum class Kind { group, shape, use, clip_path, gradient, filter, ignored };
    Kind kind = Kind::group;
    std::string tag, id;
    int line = 0;
    Affine transform;
    Affine ctm; // from the element's own units to the canvas, where it is written

    // Presentation; unset values are inherited.
    std::optional<Paint> fill, stroke;
    std::optional<double> stroke_width, fill_opacity, stroke_opacity;
    // Not inherited: it is applied once to the element's whole painted result, in Painter::paint.
    double opacity = 1;
    bool hidden = false;
    std::string clip_reference, filter_reference, href;
    const Element* clip = nullptr;
    const Element* filter = nullptr;
    // Like clip and filter, this is set by resolve and points into the same tree.
    const Element* used = nullptr; // what a <use> shows

    std::vector<Polyline> geometry; // shapes, in their own units
    // Applied after the <use> element's own transform.
    Pt use_offset;

    // Gradients
    bool radial = false;
    Pt from, to; // linear: the 0 and 1 points; radial: the centre, and `radius`
    double radius = 0;
    std::vector<Stop> stops;
    const Element* stops_from = nullptr; // a gradient without stops takes those of its href

    double blur = 0; // filters: the Gaussian's standard deviation, in the user's units

    std::vector<Element> children;
};

struct Style {
    // Without any settings, shapes are filled black, have no stroke, a stroke width of 1 and full
    // opacity.
    Paint fill{Paint::Kind::colour, {0, 0, 0}, {}, nullptr};
    Paint stroke;
    double stroke_width = 1, fill_opacity = 1, stroke_opacity = 1;

    // Copies the parent's style and overwrites only the values this element sets.
    [[nodiscard]] Style inherit(const Element& e) const {
        Style s = *this;
        if (e.fill)
            s.fill = *e.fill;
        if (e.stroke)
            s.stroke = *e.stroke;
        if (e.stroke_width)
            s.stroke_width = *e.stroke_width;
        if (e.fill_opacity)
            s.fill_opacity = *e.fill_opacity;
        if (e.stroke_opacity)
            s.stroke_opacity = *e.stroke_opacity;
        return s;
    }
};

// Properties allowed on every supported element, whether as attributes or inside style="...".
const std::set<std::string> presentation = {
    "fill",    "stroke",     "stroke-width", "fill-opacity",     "stroke-opacity",
    "opacity", "fill-rule",  "clip-rule",    "stroke-linecap",   "stroke-linejoin",
    "display", "clip-path",  "filter",       "transform",        "id",
    "style",   "stop-color", "stop-opacity", "stroke-miterlimit"};

// The attributes each supported tag may carry besides the presentation ones. A tag that is not
// listed here is rejected.
const std::map<std::string, std::set<std::string>> own_attributes = {
    {"svg", {"viewBox", "width", "height", "version", "xmlns"}},
    {"g", {}},
    {"defs", {}},
    {"path", {"d"}},
    {"circle", {"cx", "cy", "r"}},
    {"ellipse", {"cx", "cy", "rx", "ry"}},
    {"rect", {"x", "y", "width", "height"}},
    {"line", {"x1", "y1", "x2", "y2"}},
    {"polygon", {"points"}},
    {"polyline", {"points"}},
    {"use", {"href", "x", "y"}},
    {"clipPath", {"clipPathUnits"}},
    {"linearGradient", {"x1", "y1", "x2", "y2", "gradientUnits", "spreadMethod", "href"}},
    {"radialGradient", {"cx", "cy", "r", "fx", "fy", "gradientUnits", "spreadMethod", "href"}},
    {"stop", {"offset"}},
    {"filter", {"x", "y", "width", "height", "filterUnits", "color-interpolation-filters"}},
    {"feGaussianBlur", {"stdDeviation", "in"}},
};

// Builds the checked Element tree in three passes. element() converts and validates the XML.
// index() computes canvas transforms and the id table. resolve() links references. Linking runs
// last so that a reference may name an element that appears later in the document.
class DocumentBuilder {
  public:
    explicit DocumentBuilder(const std::string& name) : name_(name) {}

    Element build(const XmlNode& root) {
        if (root.name != "svg")
            fail(root, "the root element must be <svg>");
        Element top = element(root);
        index(top, Affine{});
        resolve(top);
        return top;
    }

    // Set from the root's viewBox as (width, height).
    cv::Size2d canvas;
    std::map<std::string, const Element*> ids;

  private:
    [[noreturn]] void fail(const XmlNode& node, const std::string& what) const {
        throw ArtError(name_ + ":" + std::to_string(node.line) + ": <" + node.name + ">: " + what);
    }
    [[noreturn]] void fail(const Element& e, const std::string& what) const {
        throw ArtError(name_ + ":" + std::to_string(e.line) + ": <" + e.tag + ">: " + what);
    }

    // Attributes and the declarations of a style attribute, in one list.
    std::map<std::string, std::string> properties(const XmlNode& node) {
        std::map<std::string, std::string> out;
        const auto& own = own_attributes.at(node.name);
        for (const auto& [key, value] : node.attributes) {
            std::string k = key == "xlink:href" ? "href" : key;
            // Prefixed attributes such as "editor:label", namespace declarations and data-
            // attributes are skipped without being checked. "xlink:href" is read as "href" before
            // this test.
            if (k.find(':') != std::string::npos || k.starts_with("xmlns") ||
                k.starts_with("data-"))
                continue; // editors' own notes
            if (!own.contains(k) && !presentation.contains(k))
                fail(node, "unsupported attribute " + k);
            if (k != "style") {
                out[k] = value;
                continue;
            }
            std::stringstream declarations(value);
            std::string declaration;
            while (std::getline(declarations, declaration, ';')) {
                const std::size_t colon = declaration.find(':');
                // Declarations without a colon are skipped, including the empty one after a
                // trailing ';'.
                if (colon == std::string::npos)
                    continue;
                auto trim = [](std::string s) {
                    s.erase(0, s.find_first_not_of(" \t\n"));
                    s.erase(s.find_last_not_of(" \t\n") + 1);
                    return s;
                };
                const std::string name = trim(declaration.substr(0, colon));
                if (!presentation.contains(name))
                    fail(node, "unsupported style property " + name);
                out[name] = trim(declaration.substr(colon + 1));
            }
        }
        return out;
    }

    double number(const XmlNode& node, const std::map<std::string, std::string>& p,
                  const std::string& key, std::optional<double> fallback = std::nullopt) {
        const auto it = p.find(key);
        if (it == p.end()) {
            if (!fallback)
                fail(node, "needs " + key);
            return *fallback;
        }
        NumberList list(it->second);
        const auto value = list.next();
        // The whole value must be one finite number. For example, "12px" fails because "px" is
        // left over, and "inf" fails the finiteness check.
        if (!value || !list.done() || !std::isfinite(*value))
            fail(node, key + " must be a number, not \"" + it->second + "\"");
        return *value;
    }

    // "0.5" or "50%".
    double fraction(const XmlNode& node, const std::string& key, std::string text) {
        // For example, "50%" gives 0.5. Results are clamped to 0 to 1, so "1.5" gives 1.
        const bool percent = !text.empty() && text.back() == '%';
        if (percent)
            text.pop_back();
        NumberList list(text);
        const auto value = list.next();
        if (!value || !list.done())
            fail(node, key + " must be a number or a percentage");
        return std::clamp(percent ? *value / 100 : *value, 0.0, 1.0);
    }

    Paint paint(const XmlNode& node, const std::string& key, const std::string& text) {
        if (text == "none")
            return {};
        // For example, "url(#g1)" gives the reference "g1". It is checked against the document's
        // ids only later, in resolve.
        if (text.starts_with("url(#") && text.ends_with(")"))
            return {Paint::Kind::gradient, {}, text.substr(5, text.size() - 6), nullptr};
        if (const auto colour = parse_colour(text))
            return {Paint::Kind::colour, *colour, {}, nullptr};
        fail(node, key + ": expected none, #rrggbb, #rgb or url(#id), not \"" + text + "\"");
    }

    std::string reference(const XmlNode& node, const std::string& key, const std::string& text) {
        if (text == "none")
            return {};
        if (!text.starts_with("url(#") || !text.ends_with(")"))
            fail(node, key + ": expected url(#id)");
        return text.substr(5, text.size() - 6);
    }

    // Reads a transform list and composes it left to right as out * t, so the rightmost transform
    // acts on points first. For example, "translate(10 0) scale(2)" maps (1, 0) to (12, 0).
    Affine transform(const XmlNode& node, const std::string& text) {
        Affine out;
        std::size_t pos = 0;
        while (true) {
            pos = text.find_first_not_of(" \t\n,", pos);
            if (pos == std::string::npos)
                return out;
            const std::size_t open = text.find('(', pos), close = text.find(')', pos);
            if (open == std::string::npos || close == std::string::npos || close < open)
                fail(node, "unreadable transform \"" + text + "\"");
            std::string kind = text.substr(pos, open - pos);
            kind.erase(kind.find_last_not_of(" \t\n") + 1);
            NumberList list(std::string_view(text).substr(open + 1, close - open - 1));
            std::vector<double> v;
            while (auto n = list.next())
                v.push_back(*n);
            // Every value inside the parentheses must be a number; leftover text fails.
            if (!list.done())
                fail(node, "unreadable transform \"" + text + "\"");
            Affine t;
            const double rad = v.empty() ? 0 : v[0] * std::numbers::pi / 180;
            if (kind == "matrix" && v.size() == 6)
                t = {v[0], v[1], v[2], v[3], v[4], v[5]};
            else if (kind == "translate" && (v.size() == 1 || v.size() == 2))
                t = translation(v[0], v.size() == 2 ? v[1] : 0);
            else if (kind == "scale" && (v.size() == 1 || v.size() == 2))
                t = {v[0], 0, 0, v.size() == 2 ? v[1] : v[0], 0, 0};
            else if (kind == "rotate" && (v.size() == 1 || v.size() == 3)) {
                // Angles are in degrees. For example, rotate(90) maps (1, 0) to (0, 1). With a
                // centre (cx, cy), the rotation is wrapped as shift to the centre, rotate, shift
                // back.
                t = {std::cos(rad), std::sin(rad), -std::sin(rad), std::cos(rad), 0, 0};
                if (v.size() == 3)
                    t = translation(v[1], v[2]) * t * translation(-v[1], -v[2]);
            } else
                fail(node, "unsupported transform \"" + kind + "\" in \"" + text + "\"");
            out = out * t;
            pos = close + 1;
        }
    }

    // The coordinates must come in pairs, so an odd count fails. A polygon repeats its first point
    // at the end to close itself. There is always exactly one polyline, which is empty when there
    // are no points.
    std::vector<Polyline> points(const XmlNode& node, const std::string& text, bool closed) {
        NumberList list(text);
        Polyline line;
        while (!list.done()) {
            const auto x = list.next(), y = x ? list.next() : std::nullopt;
            if (!y)
                fail(node, "points must be pairs of numbers");
            line.emplace_back(*x, *y);
        }
        if (closed && !line.empty())
            line.push_back(line.front());
        return {line};
    }

    // Converts one XML element and, recursively, its children. Prefixed elements and title, desc
    // and metadata become ignored elements; their attributes and children are never read.
    Element element(const XmlNode& node) {
        Element e;
        e.tag = node.name;
        e.line = node.line;
        if (node.name.find(':') != std::string::npos || node.name == "title" ||
            node.name == "desc" || node.name == "metadata") {
            e.kind = Element::Kind::ignored;
            return e;
        }
        if (!own_attributes.contains(node.name))
            fail(node, "unsupported element");
        const auto p = properties(node);
        const auto get = [&](const std::string& key) -> const std::string* {
            const auto it = p.find(key);
            return it == p.end() ? nullptr : &it->second;
        };
        if (const auto* v = get("id"))
            e.id = *v;
        if (const auto* v = get("transform"))
            e.transform = transform(node, *v);
        if (const auto* v = get("fill"))
            e.fill = paint(node, "fill", *v);
        if (const auto* v = get("stroke"))
            e.stroke = paint(node, "stroke", *v);
        if (get("stroke-width"))
            e.stroke_width = number(node, p, "stroke-width");
        if (const auto* v = get("fill-opacity"))
            e.fill_opacity = fraction(node, "fill-opacity", *v);
        if (const auto* v = get("stroke-opacity"))
            e.stroke_opacity = fraction(node, "stroke-opacity", *v);
        if (const auto* v = get("opacity"))
            e.opacity = fraction(node, "opacity", *v);
        if (const auto* v = get("display"))
            e.hidden = *v == "none";
        if (const auto* v = get("clip-path"))
            e.clip_reference = reference(node, "clip-path", *v);
        if (const auto* v = get("filter"))
            e.filter_reference = reference(node, "filter", *v);
        for (const char* key : {"fill-rule", "clip-rule"})
            if (const auto* v = get(key); v && *v != "evenodd")
                fail(node, std::string(key) + " must be evenodd: shapes are filled that way");
        for (const char* key : {"stroke-linecap", "stroke-linejoin"})
            if (const auto* v = get(key); v && *v != "round")
                fail(node, std::string(key) + " must be round: strokes are painted that way");

        const std::string& tag = node.name;
        const auto n = [&](const std::string& key, std::optional<double> fallback = std::nullopt) {
            return number(node, p, key, fallback);
        };
        if (tag == "defs") {
            // Its contents are still indexed, so <use>, clip-path and gradient references can
            // reach them.
            e.hidden = true; // shown only through <use>
        } else if (tag == "svg") {
            const auto* box = get("viewBox");
            if (!box)
                fail(node, "needs a viewBox \"0 0 width height\"");
            NumberList list(*box);
            std::vector<double> v;
            while (auto x = list.next())
                v.push_back(*x);
            // Only a viewBox at the origin is accepted, so canvas units are the viewBox's own
            // units.
            if (v.size() != 4 || v[0] != 0 || v[1] != 0 || v[2] <= 0 || v[3] <= 0 || !list.done())
                fail(node, "the viewBox must be \"0 0 width height\"");
            canvas = {v[2], v[3]};
        } else if (tag == "path") {
            e.kind = Element::Kind::shape;
            const auto* d = get("d");
            if (!d)
                fail(node, "needs d");
            e.geometry = parse_path_data(*d, name_ + ":" + std::to_string(node.line));
        } else if (tag == "circle" || tag == "ellipse") {
            e.kind = Element::Kind::shape;
            const Pt centre(n("cx", 0), n("cy", 0));
            const double rx = tag == "circle" ? n("r") : n("rx");
            const double ry = tag == "circle" ? rx : n("ry");
            Polyline ring;
            // About 1.5 points per unit of the larger radius, from 24 to 256. For example, r = 10
            // gives 24 points and r = 100 gives 150.
            const int steps = std::clamp(int(std::ceil(std::max(rx, ry) * 1.5)), 24, 256);
            for (int i = 0; i <= steps; ++i) {
                // At i = steps the angle wraps to 0, so the ring ends exactly on its first point
                // and is closed.
                const double t = 2 * std::numbers::pi * (i % steps) / steps;
                ring.push_back(centre + Pt(rx * std::cos(t), ry * std::sin(t)));
            }
            e.geometry = {ring};
        } else if (tag == "rect") {
            e.kind = Element::Kind::shape;
            const double x = n("x", 0), y = n("y", 0), w = n("width"), h = n("height");
            // A closed outline of five points, starting and ending at the top-left corner.
            e.geometry = {{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}}};
        } else if (tag == "line") {
            e.kind = Element::Kind::shape;
            // An open two-point outline.
            e.geometry = {{{n("x1", 0), n("y1", 0)}, {n("x2", 0), n("y2", 0)}}};
        } else if (tag == "polygon" || tag == "polyline") {
            e.kind = Element::Kind::shape;
            const auto* v = get("points");
            e.geometry = points(node, v ? *v : "", tag == "polygon");
        } else if (tag == "use") {
            e.kind = Element::Kind::use;
            const auto* href = get("href");
            // Only a fragment reference to this document is accepted.
            if (!href || !href->starts_with("#"))
                fail(node, "needs href=\"#id\"");
            e.href = href->substr(1);
            e.use_offset = {n("x", 0), n("y", 0)};
        } else if (tag == "clipPath") {
            e.kind = Element::Kind::clip_path;
            if (const auto* v = get("clipPathUnits"); v && *v != "userSpaceOnUse")
                fail(node, "clipPathUnits must be userSpaceOnUse");
        } else if (tag == "linearGradient" || tag == "radialGradient") {
            e.kind = Element::Kind::gradient;
            e.radial = tag == "radialGradient";
            const auto* units = get("gradientUnits");
            if (!units || *units != "userSpaceOnUse")
                fail(node, "needs gradientUnits=\"userSpaceOnUse\"");
            if (const auto* v = get("spreadMethod"); v && *v != "pad")
                fail(node, "spreadMethod must be pad");
            if (e.radial) {
                e.from = {n("cx"), n("cy")};
                e.radius = n("r");
                // The focus defaults to the centre, so leaving out fx and fy passes the check.
                if (n("fx", e.from.x) != e.from.x || n("fy", e.from.y) != e.from.y)
                    fail(node, "a focus away from the centre is not supported");
            } else {
                e.from = {n("x1"), n("y1")};
                e.to = {n("x2"), n("y2")};
            }
            if (const auto* href = get("href")) {
                if (!href->starts_with("#"))
                    fail(node, "href must be \"#id\"");
                // Only the stops are taken from this gradient, in resolve; its other attributes
                // are not.
                e.href = href->substr(1);
            }
        } else if (tag == "stop") {
            // A <stop> outside a gradient is kept but never painted. Inside a gradient, stops are
            // read in the loop below.
            e.kind = Element::Kind::ignored; // read by its gradient
        } else if (tag == "filter") {
            e.kind = Element::Kind::filter;
            if (node.children.size() != 1 || node.children[0].name != "feGaussianBlur")
                fail(node, "a filter must hold exactly one <feGaussianBlur>");
            const XmlNode& blur = node.children[0];
            const auto q = properties(blur);
            if (const auto it = q.find("in"); it != q.end() && it->second != "SourceGraphic")
                fail(blur, "in must be SourceGraphic");
            e.blur = number(blur, q, "stdDeviation");
            // Returns before the child loop, because the one <feGaussianBlur> has been read above.
            return e;
        }

        for (const XmlNode& child : node.children) {
            if (tag == "linearGradient" || tag == "radialGradient") {
                if (child.name != "stop")
                    fail(child, "a gradient holds only <stop> elements");
                const auto q = properties(child);
                // A stop without stop-color is black.
                const auto colour_text = q.contains("stop-color") ? q.at("stop-color") : "#000";
                const auto colour = parse_colour(colour_text);
                if (!colour)
                    fail(child, "stop-color must be #rrggbb or #rgb");
                const double alpha = q.contains("stop-opacity")
                                         ? fraction(child, "stop-opacity", q.at("stop-opacity"))
                                         : 1.0;
                double offset =
                    q.contains("offset") ? fraction(child, "offset", q.at("offset")) : 0;
                // Keeps offsets from decreasing: a stop at 0.4 after one at 0.6 is moved to 0.6,
                // which gives a sharp edge in gradient_colour.
                if (!e.stops.empty())
                    offset = std::max(offset, e.stops.back().offset);
                e.stops.push_back(
                    {offset, {(*colour)[0], (*colour)[1], (*colour)[2], float(alpha)}});
                continue;
            }
            // Shapes and <use> take no children.
            if (e.kind == Element::Kind::shape || e.kind == Element::Kind::use)
                fail(child, "<" + tag + "> cannot hold other elements");
            e.children.push_back(element(child));
        }
        return e;
    }

    // Sets each element's ctm from the root down, and records the address of every element that
    // has an id. Running the same id twice fails.
    void index(Element& e, const Affine& parent) {
        e.ctm = parent * e.transform;
        if (!e.id.empty() && !ids.emplace(e.id, &e).second)
            fail(e, "the id \"" + e.id + "\" is used twice");
        for (Element& child : e.children)
            index(child, e.ctm);
    }

    // The id must exist and name an element of the expected kind. The error says which kind was
    // wanted.
    const Element* find(const Element& from, const std::string& id, Element::Kind kind,
                        const char* what) {
        const auto it = ids.find(id);
        if (it == ids.end() || it->second->kind != kind)
            fail(from, "\"" + id + "\" is not " + what);
        return it->second;
    }

    // Replaces the id strings with pointers to their elements. A <use> may point at an element of
    // any kind; the other references must name a gradient, a clip path or a filter.
    void resolve(Element& e) {
        for (auto* paint : {&e.fill, &e.stroke})
            if (*paint && (*paint)->kind == Paint::Kind::gradient)
                (*paint)->gradient =
                    find(e, (*paint)->reference, Element::Kind::gradient, "a gradient");
        if (!e.clip_reference.empty())
            e.clip = find(e, e.clip_reference, Element::Kind::clip_path, "a <clipPath>");
        if (!e.filter_reference.empty())
            e.filter = find(e, e.filter_reference, Element::Kind::filter, "a <filter>");
        if (e.kind == Element::Kind::use) {
            const auto it = ids.find(e.href);
            if (it == ids.end())
                fail(e, "no element has the id \"" + e.href + "\"");
            e.used = it->second;
        }
        if (e.kind == Element::Kind::gradient && !e.href.empty()) {
            e.stops_from = find(e, e.href, Element::Kind::gradient, "a gradient");
            // A gradient may borrow stops only from one that has its own stops, so borrowing goes
            // one step deep.
            if (e.stops_from->stops.empty())
                fail(e, "the gradient it takes its stops from has none");
        }
        if (e.kind == Element::Kind::gradient && e.stops.empty() && !e.stops_from)
            fail(e, "a gradient needs stops");
        for (Element& child : e.children)
            resolve(child);
    }

    const std::string& name_;
};

// ---------------------------------------------------------------------------------------------
// Painting

// A premultiplied RGBA raster over part of a layer's pixel grid.
struct Raster {
    // Each pixel is RGBA with the colour already multiplied by alpha.
    cv::Mat image;    // CV_32FC4
    cv::Point offset; // its pixel (0, 0) in the layer's grid
    cv::Rect2d box;   // the layer's canvas region
    double scale = 1; // pixels per canvas unit

    // Continuous pixel coordinates of a canvas point, pixel centres at whole numbers.
    [[nodiscard]] Pt pixel(Pt canvas) const {
        // For example, with box.x = 0, scale 2 and offset 0, the canvas x 1.0 lands at pixel 1.5.
        // canvas() is the exact inverse: pixel 1 maps back to 0.75.
        return {(canvas.x - box.x) * scale - 0.5 - offset.x,
                (canvas.y - box.y) * scale - 0.5 - offset.y};
    }
    [[nodiscard]] Pt canvas(int x, int y) const {
        return {box.x + (x + offset.x + 0.5) / scale, box.y + (y + offset.y + 0.5) / scale};
    }
    // The pixels that a canvas region touches, inside the raster.
    [[nodiscard]] cv::Rect pixels(const cv::Rect2d& region) const {
        if (region.empty())
            return {};
        // Pads the region by one pixel before it and two after it, since the end is exclusive, so
        // that antialiased edges fit. The result is then cut to the image. For example, at scale 1
        // the canvas span 0 to 2 gives pixels -2 to 4, then 0 to 4.
        const Pt a = pixel(region.tl()), b = pixel(region.br());
        const cv::Rect r(cv::Point(int(std::floor(a.x)) - 1, int(std::floor(a.y)) - 1),
                         cv::Point(int(std::ceil(b.x)) + 2, int(std::ceil(b.y)) + 2));
        return r & cv::Rect(0, 0, image.cols, image.rows);
    }
    // A blank raster on the same grid over `area`, a part of this one.
    [[nodiscard]] Raster blank(const cv::Rect& area) const {
        // The offset is added so that pixel() and canvas() on the new raster agree with this one's
        // grid. `area` must lie inside this raster.
        return {cv::Mat(area.size(), CV_32FC4, cv::Scalar::all(0)), offset + area.tl(), box, scale};
    }
};

// With 8 bits, OpenCV places points to 1/256 of a pixel; fixed() turns 1.5 into 384.
constexpr int kShift = 8; // fixed-point bits of the points handed to OpenCV

cv::Point fixed(Pt pixel) {
    return {int(std::lround(pixel.x * (1 << kShift))), int(std::lround(pixel.y * (1 << kShift)))};
}

// The coverage (0 to 1, CV_32F) of the filled outlines within `area` of the raster.
cv::Mat fill_coverage(const Raster& r, const cv::Rect& area, const std::vector<Polyline>& lines,
                      const Affine& ctm) {
    // The mask covers only `area`, so each point is shifted so that area's top-left corner is the
    // origin. All outlines are filled in one call with antialiased edges, and the 0 to 255 mask
    // becomes 0 to 1.
    cv::Mat1b mask(area.size(), uchar(0));
    std::vector<std::vector<cv::Point>> contours;
    for (const Polyline& line : lines) {
        std::vector<cv::Point>& contour = contours.emplace_back();
        for (Pt p : line)
            contour.push_back(fixed(r.pixel(ctm(p)) - Pt(area.tl())));
    }
    cv::fillPoly(mask, contours, 255, cv::LINE_AA, kShift);
    cv::Mat cover;
    mask.convertTo(cover, CV_32F, 1.0 / 255);
    return cover;
}

// The coverage of a line of even width with round ends and joins: brush marks close together.
cv::Mat stroke_coverage(const Raster& r, const cv::Rect& area, const std::vector<Polyline>& lines,
                        const Affine& ctm, double width) {
    cv::Mat1b mask(area.size(), uchar(0));
    // The stroke's half width in pixels: user width, times the transform's scale, times the
    // raster's pixels per canvas unit. Below 0.05 pixels nothing is drawn.
    const double radius = width * ctm.scale() * r.scale / 2;
    const int fixed_radius = int(std::lround(radius * (1 << kShift)));
    if (radius < 0.05)
        return cv::Mat(area.size(), CV_32F, cv::Scalar(0));
    constexpr double step = 0.35; // pixels between marks
    for (const Polyline& line : lines) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const Pt b = r.pixel(ctm(line[i])) - Pt(area.tl());
            const Pt a = i == 0 ? b : r.pixel(ctm(line[i - 1])) - Pt(area.tl());
            // Filled discs are stamped at most 0.35 pixels apart along each segment. For example,
            // a segment one pixel long gets 3 marks, at a third, two thirds and its end. Only a
            // polyline's first point gets a mark at k = 0, because each later segment starts where
            // the last mark of the previous one already stands.
            const int marks = std::max(1, int(std::ceil(cv::norm(b - a) / step)));
            for (int k = i == 0 ? 0 : 1; k <= marks; ++k)
                cv::circle(mask, fixed(a + (b - a) * (double(k) / marks)), fixed_radius, 255,
                           cv::FILLED, cv::LINE_8, kShift);
        }
    }
    cv::Mat cover;
    mask.convertTo(cover, CV_32F, 1.0 / 255);
    return cover;
}

// Works in the element's own units (userSpaceOnUse). A linear t is the projection onto from→to:
// with from (0, 0) and to (10, 0), the point (5, 3) gives 0.5. A radial t is the distance from the
// centre over the radius. t is clamped, which is the pad spread.
cv::Vec4f gradient_colour(const Element& g, Pt user) {
    double t = 0;
    if (g.radial) {
        t = cv::norm(user - g.from) / std::max(g.radius, 1e-9);
    } else {
        const Pt d = g.to - g.from;
        t = (user - g.from).dot(d) / std::max(d.dot(d), 1e-9);
    }
    t = std::clamp(t, 0.0, 1.0);
    // resolve makes sure that one of the two stop lists is not empty.
    const std::vector<Stop>& stops = g.stops.empty() ? g.stops_from->stops : g.stops;
    if (t <= stops.front().offset)
        return stops.front().colour;
    for (std::size_t i = 1; i < stops.size(); ++i) {
        if (t <= stops[i].offset) {
            const double span = stops[i].offset - stops[i - 1].offset;
            // Straight RGBA is mixed linearly between the two stops that enclose t. Two stops at
            // the same offset give the later colour.
            const float f = span > 0 ? float((t - stops[i - 1].offset) / span) : 1.0f;
            return stops[i - 1].colour * (1 - f) + stops[i].colour * f;
        }
    }
    return stops.back().colour;
}

// Paints `paint` through `cover` onto the raster's `area`, source over.
void composite(Raster& r, const cv::Rect& area, const cv::Mat& cover, const Paint& paint,
               double opacity, const Affine& ctm) {
    // A gradient is evaluated at each pixel centre, mapped back from canvas units into the
    // element's user units.
    const Affine to_user = ctm.inverse();
    for (int y = 0; y < area.height; ++y) {
        const float* c = cover.ptr<float>(y);
        auto* px = r.image.ptr<cv::Vec4f>(area.y + y) + area.x;
        for (int x = 0; x < area.width; ++x) {
            if (c[x] <= 0)
                continue;
            cv::Vec4f colour(paint.colour[0], paint.colour[1], paint.colour[2], 1);
            if (paint.kind == Paint::Kind::gradient)
                colour =
                    gradient_colour(*paint.gradient, to_user(r.canvas(area.x + x, area.y + y)));
            // Alpha is coverage times opacity times the colour's own alpha. The source is
            // premultiplied and laid over the destination. For example, black at a = 0.5 over
            // opaque white gives (0.5, 0.5, 0.5, 1).
            const float a = float(c[x] * opacity) * colour[3];
            px[x] = cv::Vec4f(colour[0] * a, colour[1] * a, colour[2] * a, a) + px[x] * (1 - a);
        }
    }
}

class Painter {
  public:
    // The canvas region an element's paint can reach.
    cv::Rect2d bounds(const Element& e, const Affine& parent, const Style& inherited) const {
        if (e.hidden || e.kind == Element::Kind::ignored || e.kind == Element::Kind::clip_path ||
            e.kind == Element::Kind::gradient || e.kind == Element::Kind::filter)
            return {};
        const Affine ctm = parent * e.transform;
        const Style style = inherited.inherit(e);
        cv::Rect2d out;
        if (e.kind == Element::Kind::shape) {
            const cv::Rect2d b = bounds_of(e.geometry, ctm);
            if (style.fill.kind != Paint::Kind::none)
                out = b;
            if (style.stroke.kind != Paint::Kind::none)
                out = unite(out, grown(b, style.stroke_width * ctm.scale() / 2));
        } else if (e.kind == Element::Kind::use) {
            out = bounds(*e.used, ctm * translation(e.use_offset.x, e.use_offset.y), style);
        } else {
            for (const Element& child : e.children)
                out = unite(out, bounds(child, ctm, style));
        }
        if (e.filter)
            out = grown(out, 3 * e.filter->blur * ctm.scale());
        if (e.clip)
            out &= clip_bounds(*e.clip, ctm);
        return out;
    }

    void paint(const Element& e, const Affine& parent, const Style& inherited, Raster& target) {
        if (e.hidden || e.kind == Element::Kind::ignored || e.kind == Element::Kind::clip_path ||
            e.kind == Element::Kind::gradient || e.kind == Element::Kind::filter)
            return;
        // Everything below stays inside this pixel area. When it is empty, nothing at all is
        // drawn.
        const cv::Rect area = target.pixels(bounds(e, parent, inherited));
        if (area.empty())
            return;
        const Affine ctm = parent * e.transform;
        const Style style = inherited.inherit(e);
        // An element that has opacity below 1, a clip or a filter is drawn into its own
        // transparent raster over `area`. That raster is then blurred, scaled by opacity and the
        // clip, and laid over the target as one piece. Without these, the element draws straight
        // into the target.
        const bool own_layer = e.opacity < 1 || e.clip || e.filter;
        // When no layer is needed, this empty raster is never drawn into, because `into` refers to
        // the target.
        Raster layer = own_layer ? target.blank(area) : Raster{};
        Raster& into = own_layer ? layer : target;

        if (e.kind == Element::Kind::shape) {
            if (style.fill.kind != Paint::Kind::none) {
                // The shape's own region is recomputed in `into`'s grid, and it may be smaller
                // than `area`.
                const cv::Rect a = into.pixels(bounds_of(e.geometry, ctm));
                if (!a.empty())
                    composite(into, a, fill_coverage(into, a, e.geometry, ctm), style.fill,
                              style.fill_opacity, ctm);
            }
            if (style.stroke.kind != Paint::Kind::none) {
                const cv::Rect a = into.pixels(
                    grown(bounds_of(e.geometry, ctm), style.stroke_width * ctm.scale() / 2));
                if (!a.empty())
                    composite(into, a,
                              stroke_coverage(into, a, e.geometry, ctm, style.stroke_width),
                              style.stroke, style.stroke_opacity, ctm);
            }
        } else if (e.kind == Element::Kind::use) {
            paint(*e.used, ctm * translation(e.use_offset.x, e.use_offset.y), style, into);
        } else {
            for (const Element& child : e.children)
                paint(child, ctm, style, into);
        }
        if (!own_layer)
            return;

        if (e.filter) {
            // The blur in pixels: for example, stdDeviation 2 at scale 1 on a raster of 4 pixels
            // per unit gives 8 pixels. A constant border treats everything outside the layer as
            // transparent, so edges fade out instead of smearing.
            const double sigma = e.filter->blur * ctm.scale() * target.scale;
            if (sigma > 0)
                cv::GaussianBlur(layer.image, layer.image, cv::Size(), sigma, sigma,
                                 cv::BORDER_CONSTANT);
        }
        cv::Mat cover(area.size(), CV_32F, cv::Scalar(e.opacity));
        if (e.clip) {
            cv::Mat clip(area.size(), CV_32F, cv::Scalar(0));
            clip_coverage(*e.clip, ctm, layer, clip);
            // The clip's coverage is drawn over the whole layer raster and multiplies the opacity
            // per pixel.
            cover = cover.mul(clip);
        }
        for (int y = 0; y < area.height; ++y) {
            const float* c = cover.ptr<float>(y);
            const auto* src = layer.image.ptr<cv::Vec4f>(y);
            auto* dst = target.image.ptr<cv::Vec4f>(area.y + y) + area.x;
            for (int x = 0; x < area.width; ++x) {
                // The layer is already premultiplied, so scaling all four channels by the cover
                // keeps it premultiplied before the source-over step.
                const cv::Vec4f s = src[x] * c[x];
                dst[x] = s + dst[x] * (1 - s[3]);
            }
        }
    }

  private:
    // Walks a clip's content and hands every visible shape to `visit` with its accumulated
    // transform, going through groups and <use>. Paint, opacity, filters and clips of the content
    // play no part here, so a shape with fill none still clips.
    static void clip_shapes(const Element& e, const Affine& parent,
                            const std::function<void(const Element&, const Affine&)>& visit) {
        if (e.hidden)
            return;
        const Affine ctm = parent * e.transform;
        if (e.kind == Element::Kind::shape)
            visit(e, ctm);
        else if (e.kind == Element::Kind::use)
            clip_shapes(*e.used, ctm * translation(e.use_offset.x, e.use_offset.y), visit);
        else
            for (const Element& child : e.children)
                clip_shapes(child, ctm, visit);
    }

    // The union of the clip shapes' outline bounds in canvas units, not grown for antialiasing.
    // Raster::pixels adds that margin.
    static cv::Rect2d clip_bounds(const Element& clip, const Affine& ctm) {
        cv::Rect2d out;
        for (const Element& child : clip.children)
            clip_shapes(child, ctm, [&](const Element& shape, const Affine& m) {
                out = unite(out, bounds_of(shape.geometry, m));
            });
        return out;
    }

    // The union of the clip's shapes, as coverage over the layer raster.
    static void clip_coverage(const Element& clip, const Affine& ctm, const Raster& layer,
                              cv::Mat& out) {
        const cv::Rect all(0, 0, layer.image.cols, layer.image.rows);
        for (const Element& child : clip.children)
            clip_shapes(child, ctm, [&](const Element& shape, const Affine& m) {
                // Taking the per-pixel maximum of each shape's coverage gives their union.
                cv::max(out, fill_coverage(layer, all, shape.geometry, m), out);
            });
    }
};

} // namespace

// Holds the whole tree, so the pointers in ids and layer_elements stay valid for as long as the
// Artwork lives. layers keeps document order.
struct Artwork::Impl {
    Element root;
    cv::Size2d canvas;
    std::map<std::string, const Element*> ids;
    std::vector<std::string> layers;
    std::map<std::string, const Element*> layer_elements;
    std::string name;

    // An unknown layer id throws ArtError naming the file.
    [[nodiscard]] const Element& layer(const std::string& id) const {
        const auto it = layer_elements.find(id);
        if (it == layer_elements.end())
            throw ArtError(name + ": no layer \"" + id + "\"");
        return *it->second;
    }
};

Artwork::Artwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Artwork::Artwork(Artwork&&) noexcept = default;
Artwork& Artwork::operator=(Artwork&&) noexcept = default;
Artwork::~Artwork() = default;

Artwork Artwork::load(const std::filesystem::path& file) {
    // The whole file is read as bytes. Errors then name only the file name, not its full path.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ArtError("cannot read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str(), file.filename().string());
}

Artwork Artwork::parse(std::string_view text, const std::string& name) {
    auto impl = std::make_unique<Impl>();
    impl->name = name;
    XmlReader reader(text, name);
    DocumentBuilder builder(name);
    impl->root = builder.build(reader.document());
    impl->canvas = builder.canvas;
    impl->ids = std::move(builder.ids);
    // Only direct children of <svg> that are visible <g> elements become layers. defs, top-level
    // shapes and hidden groups are skipped, and a visible group without an id fails.
    for (const Element& child : impl->root.children) {
        if (child.kind != Element::Kind::group || child.tag != "g" || child.hidden)
            continue;
        if (child.id.empty())
            throw ArtError(name + ":" + std::to_string(child.line) +
                           ": a layer (a top-level <g>) needs an id");
        impl->layers.push_back(child.id);
        // Points into impl->root's children, which are not changed after this.
        impl->layer_elements[child.id] = &child;
    }
    return Artwork(std::move(impl));
}

cv::Size2d Artwork::canvas() const {
    return impl_->canvas;
}

const std::vector<std::string>& Artwork::layers() const {
    return impl_->layers;
}

cv::Rect2d Artwork::bounds(const std::string& layer) const {
    const Painter painter;
    // Starts from the root's transform and style, so presentation set on <svg> applies to every
    // layer. The result is in canvas units and is empty for a layer that paints nothing.
    return painter.bounds(impl_->layer(layer), impl_->root.ctm, Style{}.inherit(impl_->root));
}

cv::Mat Artwork::paint(const std::string& layer, Pt corner, double scale, cv::Size size) const {
    // `corner` is the canvas point at the image's top-left edge, and `scale` is pixels per canvas
    // unit. For example, corner (100, 50), scale 2 and size 200x100 cover the canvas from x 100 to
    // 200 and y 50 to 100.
    const cv::Rect2d box(corner, cv::Size2d(size.width / scale, size.height / scale));
    Raster raster{cv::Mat(size, CV_32FC4, cv::Scalar::all(0)), {0, 0}, box, scale};
    Painter painter;
    painter.paint(impl_->layer(layer), impl_->root.ctm, Style{}.inherit(impl_->root), raster);
    // A premultiplied CV_32FC4 image with channels in R, G, B, A order.
    return raster.image;
}

std::vector<Polyline> Artwork::outline(const std::string& id) const {
    const auto it = impl_->ids.find(id);
    if (it == impl_->ids.end() || it->second->kind != Element::Kind::shape)
        throw ArtError(impl_->name + ": no shape has the id \"" + id + "\"");
    // Copies the flattened outline and maps it to the canvas with the ctm from index. That
    // transform follows the document tree, so placements made through <use> are not applied.
    std::vector<Polyline> out = it->second->geometry;
    for (Polyline& line : out)
        for (Pt& p : line)
            p = it->second->ctm(p);
    return out;
}

} // namespace art

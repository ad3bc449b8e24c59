#include "artwork.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pugixml.hpp>
#include <zip.h>

namespace art {

namespace {

// ---------------------------------------------------------------------------------------------
// The zip archive

struct ZipRelease {
    void operator()(zip_t* zip) const { zip_discard(zip); } // read only: nothing to write back
};
struct ZipFileRelease {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Zip = std::unique_ptr<zip_t, ZipRelease>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileRelease>;

Zip open_zip(const std::filesystem::path& file) {
    int code = ZIP_ER_OK;
    Zip zip(zip_open(file.c_str(), ZIP_RDONLY, &code));
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ArtError(file.string() + ": cannot open it as a zip archive: " + why);
    }
    return zip;
}

// An entry's bytes, or nothing when the archive has no such entry.
std::optional<std::vector<uchar>> read_entry(zip_t* zip, const std::string& entry,
                                             const std::string& where) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat(zip, entry.c_str(), 0, &stat) != 0)
        return std::nullopt;
    const ZipFile file(zip_fopen_index(zip, stat.index, 0));
    std::vector<uchar> bytes(stat.size);
    if (!file || zip_fread(file.get(), bytes.data(), stat.size) != zip_int64_t(stat.size))
        throw ArtError(where + ": cannot read " + entry + ": " +
                       (file ? zip_file_strerror(file.get()) : zip_strerror(zip)));
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Pixels

// A layer's paint at one pixel per canvas unit, cut to what it paints: premultiplied RGBA,
// CV_32FC4, its pixel (0, 0) at the canvas point `origin`.
struct Raster {
    cv::Mat rgba;
    cv::Point origin;
};

Raster trimmed(const cv::Mat& rgba, cv::Point origin) {
    cv::Mat alpha;
    cv::extractChannel(rgba, alpha, 3);
    const cv::Rect box = cv::boundingRect(alpha > 0);
    if (box.empty())
        return {cv::Mat(), origin};
    return {rgba(box).clone(), origin + box.tl()};
}

// A PNG of 8 or 16 bits, gray or colour, with or without alpha, as premultiplied RGBA.
std::optional<cv::Mat> decode_png(const std::vector<uchar>& bytes) {
    const cv::Mat image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    if (image.empty() || (image.depth() != CV_8U && image.depth() != CV_16U))
        return std::nullopt;
    int code = 0;
    switch (image.channels()) {
    case 1:
        code = cv::COLOR_GRAY2RGBA;
        break;
    case 3:
        code = cv::COLOR_BGR2RGBA;
        break;
    case 4:
        code = cv::COLOR_BGRA2RGBA;
        break;
    default:
        return std::nullopt;
    }
    cv::Mat value, rgba;
    image.convertTo(value, CV_32F, image.depth() == CV_8U ? 1.0 / 255 : 1.0 / 65535);
    cv::cvtColor(value, rgba, code);
    std::vector<cv::Mat> channels;
    cv::split(rgba, channels);
    for (int i = 0; i < 3; ++i)
        channels[i] = channels[i].mul(channels[3]);
    cv::merge(channels, rgba);
    return rgba;
}

// How a child of a group paints over what lies under it there: the compositing operators of the
// W3C's Compositing and Blending that the painting programs write.
enum class Op { over, multiply, screen, plus, lighten, darken };

Op op_of(std::string_view name) {
    static const std::map<std::string_view, Op> ops{
        {"svg:multiply", Op::multiply}, {"svg:screen", Op::screen}, {"svg:plus", Op::plus},
        {"svg:lighten", Op::lighten},   {"svg:darken", Op::darken},
    };
    const auto it = ops.find(name);
    return it == ops.end() ? Op::over : it->second;
}

// One premultiplied channel of the result: source s of alpha sa over backdrop b of alpha ba.
// The same formula gives the alpha from the alphas.
float composite(Op op, float s, float sa, float b, float ba) {
    switch (op) {
    case Op::multiply:
        return s * (1 - ba) + b * (1 - sa) + s * b;
    case Op::screen:
        return s + b - s * b;
    case Op::plus:
        return std::min(s + b, 1.0f);
    case Op::lighten:
        return s + b - std::min(s * ba, b * sa);
    case Op::darken:
        return s + b - std::max(s * ba, b * sa);
    case Op::over:
        break;
    }
    return s + b * (1 - sa);
}

// Paints `source` onto `backdrop`, both premultiplied and of one size.
void composite(cv::Mat backdrop, const cv::Mat& source, Op op) {
    for (int y = 0; y < backdrop.rows; ++y) {
        cv::Vec4f* b = backdrop.ptr<cv::Vec4f>(y);
        const cv::Vec4f* s = source.ptr<cv::Vec4f>(y);
        for (int x = 0; x < backdrop.cols; ++x) {
            const float sa = s[x][3], ba = b[x][3];
            for (int i = 0; i < 4; ++i)
                b[x][i] = composite(op, s[x][i], sa, b[x][i], ba);
        }
    }
}

// The model's blend for a layer's compositing operator: the darkening one, and the lightening
// ones as adding light.
Blend blend_of(std::string_view op) {
    if (op == "svg:multiply")
        return Blend::multiply;
    if (op == "svg:screen" || op == "svg:plus" || op == "svg:lighten" || op == "svg:color-dodge")
        return Blend::additive;
    return Blend::normal;
}

// ---------------------------------------------------------------------------------------------
// Guides

// A mark no larger than this both ways, in pixels, is a point.
constexpr int kPointSize = 12;

// A guide drawn as pixels, read back as geometry in canvas units. A small mark is a point: its
// centroid. Anything larger is a line that runs one way across the picture: its centre line,
// a point per pixel's length along its main direction, so a wide, antialiased stroke gives a
// smooth line. Nothing for a blank layer.
std::vector<Polyline> trace(const Raster& guide) {
    if (guide.rgba.empty())
        return {};
    cv::Mat alpha;
    cv::extractChannel(guide.rgba, alpha, 3);
    const cv::Moments m = cv::moments(alpha);
    const Pt centre(m.m10 / m.m00, m.m01 / m.m00);        // in pixel indices
    const Pt to_canvas = Pt(guide.origin) + Pt(0.5, 0.5); // a pixel's centre
    if (alpha.cols <= kPointSize && alpha.rows <= kPointSize)
        return {{centre + to_canvas}};

    // The principal axis, left to right, or top to bottom when it is steeper.
    const double angle = std::atan2(2 * m.mu11, m.mu20 - m.mu02) / 2;
    Pt along(std::cos(angle), std::sin(angle));
    if (std::abs(along.y) > std::abs(along.x) && along.y < 0)
        along = -along;
    const Pt across(-along.y, along.x);

    struct Bin {
        double weight = 0, along = 0, across = 0;
    };
    std::map<int, Bin> bins; // by pixel lengths along the axis
    double first = 0, last = 0;
    for (int y = 0; y < alpha.rows; ++y)
        for (int x = 0; x < alpha.cols; ++x)
            if (const double a = alpha.at<float>(y, x); a > 0) {
                const Pt d = Pt(x, y) - centre;
                const double t = d.dot(along);
                Bin& bin = bins[int(std::floor(t))];
                bin.weight += a;
                bin.along += a * t;
                bin.across += a * d.dot(across);
                first = std::min(first, t), last = std::max(last, t);
            }
    std::vector<double> at, widths; // the bins' places along the axis, and their paint
    Polyline line;
    for (const auto& [_, bin] : bins) {
        at.push_back(bin.along / bin.weight);
        widths.push_back(bin.weight);
        line.push_back(centre + to_canvas + along * at.back() + across * (bin.across / bin.weight));
    }

    // A stroke's round ends reach half its width past its centre line's: those are cut off,
    // unless that leaves too little. Its width is the paint per pixel's length, the median.
    std::nth_element(widths.begin(), widths.begin() + std::ssize(widths) / 2, widths.end());
    const double half = widths[widths.size() / 2] / 2;
    const auto begin = std::lower_bound(at.begin(), at.end(), first - 0.5 + half);
    const auto end = std::upper_bound(at.begin(), at.end(), last + 0.5 - half);
    if (end - begin >= 2)
        line = Polyline(line.begin() + (begin - at.begin()), line.begin() + (end - at.begin()));
    return {line};
}

// ---------------------------------------------------------------------------------------------
// The stack

// A number attribute, or `fallback` when there is none.
double number(const pugi::xml_node& node, const char* key, double fallback,
              const std::string& where) {
    const pugi::xml_attribute attribute = node.attribute(key);
    if (!attribute)
        return fallback;
    const std::string_view text = attribute.value();
    double value = 0;
    const auto [end, error] = std::from_chars(text.begin(), text.end(), value);
    if (error != std::errc() || end != text.end())
        throw ArtError(where + ": " + key + " must be a number, not \"" + std::string(text) + "\"");
    return value;
}

// Where a <layer>'s or <stack>'s pixel (0, 0) is in its parent's.
cv::Point position(const pugi::xml_node& node, const std::string& where) {
    return {int(std::lround(number(node, "x", 0, where))),
            int(std::lround(number(node, "y", 0, where)))};
}

bool is(const pugi::xml_node& node, std::string_view tag) {
    return node.type() == pugi::node_element && node.name() == tag;
}

bool shows(const pugi::xml_node& node) {
    return (is(node, "layer") || is(node, "stack")) &&
           std::string_view(node.attribute("visibility").value()) != "hidden";
}

// Paints the layers and groups of one file, from its zip archive.
class Painter {
  public:
    Painter(std::string name, zip_t* zip) : name_(std::move(name)), zip_(zip) {}

    // "art.ora: layer "Face"", for messages about a <layer> or <stack>.
    [[nodiscard]] std::string where(const pugi::xml_node& node) const {
        return name_ + ": " + node.name() + " \"" + node.attribute("name").value() + "\"";
    }

    // A <layer>'s or <stack>'s paint, with its opacity; its parent's origin is at `offset`.
    [[nodiscard]] Raster paint(const pugi::xml_node& node, cv::Point offset) const {
        const std::string at = where(node);
        const cv::Point origin = offset + position(node, at);
        Raster raster = is(node, "stack") ? group(node, origin) : image(node, origin);
        raster.rgba *= std::clamp(number(node, "opacity", 1, at), 0.0, 1.0);
        return raster;
    }

  private:
    [[nodiscard]] Raster image(const pugi::xml_node& layer, cv::Point origin) const {
        const std::string src = layer.attribute("src").value();
        const auto bytes = read_entry(zip_, src, where(layer));
        if (!bytes)
            throw ArtError(where(layer) + ": the file has no " + (src.empty() ? "src" : src));
        const auto rgba = decode_png(*bytes);
        if (!rgba)
            throw ArtError(where(layer) + ": cannot decode " + src);
        return trimmed(*rgba, origin);
    }

    // A group's children that show, painted over one another on a transparent backdrop of their
    // own.
    [[nodiscard]] Raster group(const pugi::xml_node& stack, cv::Point origin) const {
        std::vector<std::pair<Raster, Op>> children; // front to back, as listed
        cv::Rect area;
        for (const pugi::xml_node& child : stack.children())
            if (shows(child))
                if (Raster raster = paint(child, origin); !raster.rgba.empty()) {
                    area |= cv::Rect(raster.origin, raster.rgba.size());
                    children.emplace_back(std::move(raster),
                                          op_of(child.attribute("composite-op").value()));
                }
        cv::Mat rgba(area.size(), CV_32FC4, cv::Scalar::all(0));
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            const auto& [raster, op] = *it;
            composite(rgba(cv::Rect(raster.origin - area.tl(), raster.rgba.size())), raster.rgba,
                      op);
        }
        return {rgba, area.tl()};
    }

    std::string name_;
    zip_t* zip_;
};

// An OpenRaster file, read and painted at one pixel per canvas unit once; painting a layer
// resamples that.
class OraArt final : public ArtSource {
  public:
    struct Layer {
        Raster raster;
        Blend blend;
    };

    std::string name;
    cv::Size2d size;
    std::vector<std::string> names; // the layers', back to front
    std::map<std::string, Layer, std::less<>> by_name;
    std::map<std::string, std::vector<Polyline>, std::less<>> guides;

    [[nodiscard]] cv::Size2d canvas() const override { return size; }
    [[nodiscard]] const std::vector<std::string>& layers() const override { return names; }
    [[nodiscard]] cv::Mat paint(const std::string& layer, Pt corner, double scale,
                                cv::Size raster) const override;
    [[nodiscard]] std::vector<Polyline> outline(const std::string& id) const override {
        const auto it = guides.find(id);
        if (it == guides.end())
            throw ArtError(name + ": no guide \"" + id + "\"");
        if (it->second.empty())
            throw ArtError(name + ": the guide \"" + id + "\" is blank");
        return it->second;
    }
    [[nodiscard]] Blend blend(const std::string& layer) const override { return find(layer).blend; }

  private:
    [[nodiscard]] const Layer& find(const std::string& layer) const {
        const auto it = by_name.find(layer);
        if (it == by_name.end())
            throw ArtError(name + ": no layer \"" + layer + "\"");
        return it->second;
    }
};

// The layer's pixels are resampled in two steps: a bilinear shift (and stretch, when scaling up)
// onto a grid whose pixels divide the raster's evenly, then, when scaling down, the average over
// each raster pixel's area.
cv::Mat OraArt::paint(const std::string& layer, Pt corner, double scale, cv::Size raster) const {
    const Raster& art = find(layer).raster;
    cv::Mat out(raster, CV_32FC4, cv::Scalar::all(0));
    if (art.rgba.empty())
        return out;
    const Pt from = corner - Pt(art.origin); // the raster's corner, in the layer's pixels
    // The raster's pixels that the layer's can reach, a pixel's interpolation more each side.
    const auto reach = [&](double start, int length, int limit) {
        const double first = std::floor((-1 - start) * scale);
        const double last = std::ceil((length + 1 - start) * scale);
        return std::pair(int(std::clamp(first, 0.0, double(limit))),
                         int(std::clamp(last, 0.0, double(limit))));
    };
    const auto [x0, x1] = reach(from.x, art.rgba.cols, raster.width);
    const auto [y0, y1] = reach(from.y, art.rgba.rows, raster.height);
    if (x0 >= x1 || y0 >= y1)
        return out;
    const cv::Rect target(x0, y0, x1 - x0, y1 - y0);

    const double fine = std::max(scale, 1.0); // the first step's pixels per canvas unit
    const Pt start = from + Pt(target.tl()) / scale;
    const double step = 1 / fine;
    const cv::Matx23d to_layer(step, 0, start.x + step / 2 - 0.5, 0, step,
                               start.y + step / 2 - 0.5);
    cv::Mat grid;
    cv::warpAffine(
        art.rgba, grid, to_layer,
        {int(std::ceil(target.width * fine / scale)), int(std::ceil(target.height * fine / scale))},
        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    if (scale < 1)
        cv::resize(grid, grid, {}, scale, scale, cv::INTER_AREA);
    grid(cv::Rect({0, 0}, target.size())).copyTo(out(target));
    return out;
}

// The line of stack.xml at a byte offset.
int line_at(const std::vector<uchar>& text, std::ptrdiff_t offset) {
    return 1 + int(std::count(
                   text.begin(),
                   text.begin() + std::clamp<std::ptrdiff_t>(offset, 0, std::ssize(text)), '\n'));
}

} // namespace

std::unique_ptr<ArtSource> read_ora(const std::filesystem::path& file) {
    auto impl = std::make_unique<OraArt>();
    impl->name = file.string();
    const std::string& name = impl->name;
    const Zip zip = open_zip(file);
    const auto text = read_entry(zip.get(), "stack.xml", name);
    if (!text)
        throw ArtError(name + ": no stack.xml in it; an OpenRaster file has one");
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(text->data(), text->size());
    if (!parsed)
        throw ArtError(name + ": stack.xml:" + std::to_string(line_at(*text, parsed.offset)) +
                       ": " + parsed.description());
    const pugi::xml_node image = document.document_element();
    const pugi::xml_node root = image.child("stack");
    if (std::string_view(image.name()) != "image" || !root)
        throw ArtError(name + ": stack.xml is not an <image> holding a <stack>");
    const std::string at = name + ": stack.xml";
    impl->size = {number(image, "w", 0, at), number(image, "h", 0, at)};
    if (impl->size.width < 1 || impl->size.height < 1)
        throw ArtError(at + ": the image needs a width and height, w and h");

    // The root stack's children that show are the layers; its last child is the backmost. A
    // top-level stack named Guides holds the guides, a layer each.
    const Painter painter(name, zip.get());
    const cv::Point origin = position(root, at);
    for (const pugi::xml_node& node : root.children()) {
        const std::string layer = node.attribute("name").value();
        if (is(node, "stack") && layer == "Guides") {
            const cv::Point guides = origin + position(node, painter.where(node));
            for (const pugi::xml_node& guide : node.children("layer")) {
                const std::string id = guide.attribute("name").value();
                if (!impl->guides.emplace(id, trace(painter.paint(guide, guides))).second)
                    throw ArtError(name + ": two guides are named \"" + id + "\"");
            }
        }
        if (!shows(node))
            continue;
        if (impl->by_name.contains(layer))
            throw ArtError(name + ": two layers are named \"" + layer + "\"");
        impl->by_name[layer] = {painter.paint(node, origin),
                                blend_of(node.attribute("composite-op").value())};
        impl->names.insert(impl->names.begin(), layer);
    }
    return impl;
}

} // namespace art

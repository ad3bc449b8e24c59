#pragma once
// A character's layered artwork, whatever format it comes in: its layers in drawing order, painted
// into rasters at any scale, and the guides (named lines and points) that the rig follows.
//
// SVG (svg_artwork.cpp): every top-level group that shows is a layer, named by its editor's label
// (inkscape:label) or else its id; hidden top-level groups are not layers, and one of them holds
// the guides as shapes with ids. librsvg paints, so anything SVG can say draws as in a browser;
// pugixml reads the structure and the guides' geometry.
//
// OpenRaster (ora_artwork.cpp), as painting programs export it: a zip of PNG layers and a
// stack.xml. Every child of the root stack that shows is a layer, named by its name; a group of
// layers is one layer, flattened. A top-level stack named Guides, hidden, holds the guides: a layer
// each, a thin line of one colour or, for a point, a small cross. Canvas units are pixels.

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace art {

using Pt = cv::Point2d;
using Polyline = std::vector<Pt>;

// A problem in the artwork file; the message names the file, and the line or layer.
class ArtError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How a layer's paint combines with what lies under it, as the file says.
enum class Blend { normal, multiply, additive };

// One format's reading of a layered file: what Artwork asks of it. Canvas units are the file's
// own (an SVG's viewBox, an image's pixels), y down.
class ArtSource {
  public:
    virtual ~ArtSource() = default;

    [[nodiscard]] virtual cv::Size2d canvas() const = 0;
    // The layers' names, back to front; hidden layers are left out.
    [[nodiscard]] virtual const std::vector<std::string>& layers() const = 0;
    // See Artwork::paint. Throws ArtError for an unknown layer.
    [[nodiscard]] virtual cv::Mat paint(const std::string& layer, Pt corner, double scale,
                                        cv::Size size) const = 0;
    // See Artwork::outline.
    [[nodiscard]] virtual std::vector<Polyline> outline(const std::string& id) const = 0;
    [[nodiscard]] virtual Blend blend(const std::string& layer) const = 0;
};

// Reads SVG text; `name` stands for the file in messages, and images the art links to are looked
// for in `folder`. Throws ArtError.
std::unique_ptr<ArtSource> read_svg(std::string_view text, const std::string& name,
                                    const std::filesystem::path& folder);

// Reads an OpenRaster file; messages name it as given. Throws ArtError.
std::unique_ptr<ArtSource> read_ora(const std::filesystem::path& file);

class Artwork {
  public:
    // Reads and checks the whole file, by its extension; throws ArtError.
    static Artwork load(const std::filesystem::path& file);
    // SVG text in memory; `name` stands for the file in messages.
    static Artwork parse(std::string_view text, const std::string& name,
                         const std::filesystem::path& folder = ".");

    explicit Artwork(std::unique_ptr<ArtSource> source);

    // The canvas, in canvas units.
    [[nodiscard]] cv::Size2d canvas() const { return source_->canvas(); }

    // The layers' names, back to front.
    [[nodiscard]] const std::vector<std::string>& layers() const { return source_->layers(); }

    // The canvas region that the layer's paint reaches (strokes, blurs and clips included),
    // within the canvas.
    [[nodiscard]] cv::Rect2d bounds(const std::string& layer) const;

    // Paints `size` pixels of the layer at `scale` pixels per canvas unit, from the canvas point
    // `corner` on: premultiplied RGBA, CV_32FC4, pixel (0, 0) covering corner to
    // corner + (1, 1) / scale.
    [[nodiscard]] cv::Mat paint(const std::string& layer, Pt corner, double scale,
                                cv::Size size) const {
        return source_->paint(layer, corner, scale, size);
    }

    // The guide of this name in canvas units, one polyline per line of it: what the rig reads.
    // Throws ArtError when there is no such guide.
    [[nodiscard]] std::vector<Polyline> outline(const std::string& id) const {
        return source_->outline(id);
    }

    [[nodiscard]] Blend blend(const std::string& layer) const { return source_->blend(layer); }

  private:
    std::unique_ptr<ArtSource> source_;
    mutable std::map<std::string, cv::Rect2d, std::less<>> bounds_; // filled on first ask
};

// Parses SVG path data into subpaths flattened to polylines, in the path's own units; a closed
// subpath ends where it starts. Throws ArtError with `where` in front of the message.
std::vector<Polyline> parse_path_data(std::string_view data, const std::string& where);

} // namespace art

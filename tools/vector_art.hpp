#pragma once
// Reads a character's layered vector artwork (SVG) and paints its layers into rasters. Every
// top-level group that shows is a layer, named by its editor's label (inkscape:label) or else its
// id; hidden top-level groups are not layers, and one of them holds the guides, whose shapes the
// rig reads. librsvg paints, so anything SVG can say draws as in a browser; pugixml reads the
// structure and the guides' geometry.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace art {

using Pt = cv::Point2d;
using Polyline = std::vector<Pt>;

// A problem in the artwork file; the message names the file and the line.
class ArtError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Artwork {
  public:
    // Reads and checks the whole file; throws ArtError.
    static Artwork load(const std::filesystem::path& file);
    // The same for text in memory; `name` stands for the file in messages, and images the art
    // links to are looked for in `folder`.
    static Artwork parse(std::string_view text, const std::string& name,
                         const std::filesystem::path& folder = ".");

    Artwork(Artwork&&) noexcept;
    Artwork& operator=(Artwork&&) noexcept;
    ~Artwork();

    // The viewBox's size: the canvas, in canvas units.
    [[nodiscard]] cv::Size2d canvas() const;

    // The layers' ids, back to front.
    [[nodiscard]] const std::vector<std::string>& layers() const;

    // The canvas region that the layer's paint reaches (strokes, blurs and clips included).
    [[nodiscard]] cv::Rect2d bounds(const std::string& layer) const;

    // Paints `size` pixels of the layer at `scale` pixels per canvas unit, from the canvas point
    // `corner` on: premultiplied RGBA, CV_32FC4, pixel (0, 0) covering corner to
    // corner + (1, 1) / scale.
    [[nodiscard]] cv::Mat paint(const std::string& layer, Pt corner, double scale,
                                cv::Size size) const;

    // The outline of the shape with this id in canvas units, one polyline per subpath: what the
    // rig reads from guides. Throws ArtError when no shape has the id.
    [[nodiscard]] std::vector<Polyline> outline(const std::string& id) const;

  private:
    struct Impl;
    explicit Artwork(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Parses SVG path data into subpaths flattened to polylines, in the path's own units; a closed
// subpath ends where it starts. Throws ArtError with `where` in front of the message.
std::vector<Polyline> parse_path_data(std::string_view data, const std::string& where);

} // namespace art

#include "artwork.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <opencv2/imgproc.hpp>

namespace art {

Artwork::Artwork(std::unique_ptr<ArtSource> source) : source_(std::move(source)) {}

Artwork Artwork::load(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (extension == ".ora")
        return Artwork(read_ora(file));
    if (extension != ".svg")
        throw ArtError(file.string() + ": not a kind of layered art this reads (.svg, .ora)");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ArtError("cannot read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    // A bare file name is in the working folder, which its linked images are looked for in too.
    return parse(text.str(), file.string(),
                 file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
}

Artwork Artwork::parse(std::string_view text, const std::string& name,
                       const std::filesystem::path& folder) {
    return Artwork(read_svg(text, name, folder));
}

cv::Rect2d Artwork::bounds(const std::string& layer) const {
    if (const auto known = bounds_.find(layer); known != bounds_.end())
        return known->second;
    // Painted over the whole canvas at one pixel per unit: what reaches the canvas, with strokes,
    // blurs, clips and masks as they are, then a unit more for what rounded below a pixel's worth.
    const cv::Size2d size = canvas();
    const cv::Mat image =
        paint(layer, {0, 0}, 1, {int(std::ceil(size.width)), int(std::ceil(size.height))});
    cv::Mat alpha;
    cv::extractChannel(image, alpha, 3);
    cv::Rect2d found;
    if (const cv::Rect box = cv::boundingRect(alpha > 0); !box.empty())
        found = cv::Rect2d(box.x - 1, box.y - 1, box.width + 2, box.height + 2) &
                cv::Rect2d(0, 0, size.width, size.height);
    bounds_.emplace(layer, found);
    return found;
}

} // namespace art

/*
 * Turns layered artwork and a rig into a model. build packs every layer's painted region into one
 * square atlas at the largest scale that fits, then paints the layers there and bleeds their
 * colours outward. It then fits a triangle mesh to each layer's paint and samples each layer's and
 * deformer's forms over its key grid by evaluating the rig at each pose. write_mesh_file and
 * write_atlas serialise the result, with write_number trimming each number to a fixed count of
 * decimals. Form positions are local to the parent deformer, while place follows a point through
 * the deformer chain in canvas units.
 */
#include "model_builder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace gen {

namespace {

// bleed_colours runs four times this many passes, so colour spreads well past the padding between
// neighbouring layers.
constexpr int kPadding = 4;     // texels around every layer in the atlas
constexpr int kSupersample = 4; // layers are painted this much finer, then averaged down
constexpr double kMargin = 5;   // canvas units around a layer's paint, room for its mesh

// ---------------------------------------------------------------------------------------------
// Deformers, as the runtime evaluates them

Pt rotated(Pt v, double degrees) {
    // Counter-clockwise on screen, with y growing downwards.
    const double a = degrees * CV_PI / 180, c = std::cos(a), s = std::sin(a);
    // With y down, an angle of 90 maps (1, 0) to (0, -1), straight up the screen.
    return {v.x * c + v.y * s, -v.x * s + v.y * c};
}

// The rest position of grid node (i, j): columns + 1 by rows + 1 nodes spread evenly over the
// rectangle, so i = columns lands on its right edge.
Pt grid_point(const Deformer& warp, int i, int j) {
    return {warp.rect.x + warp.rect.width * i / warp.columns,
            warp.rect.y + warp.rect.height * j / warp.rows};
}

// Bilinear within the grid's cells, and linear beyond its edges.
Pt warp_point(const Deformer& warp, const std::vector<Pt>& grid, Pt at_rest) {
    // u and v count cells from the rectangle's corner. The cell index is clamped but the fraction
    // is not, which extrapolates the edge cells: with 4 columns, u = 4.5 picks cell 3 with fu =
    // 1.5.
    const double u = (at_rest.x - warp.rect.x) / warp.rect.width * warp.columns;
    const double v = (at_rest.y - warp.rect.y) / warp.rect.height * warp.rows;
    const int i = std::clamp(int(std::floor(u)), 0, warp.columns - 1);
    const int j = std::clamp(int(std::floor(v)), 0, warp.rows - 1);
    const double fu = u - i, fv = v - j;
    // Nodes are stored row by row, columns + 1 to a row, as warp_grid builds them.
    const auto at = [&](int a, int b) { return grid[std::size_t(b * (warp.columns + 1) + a)]; };
    return at(i, j) * ((1 - fu) * (1 - fv)) + at(i + 1, j) * (fu * (1 - fv)) +
           at(i, j + 1) * ((1 - fu) * fv) + at(i + 1, j + 1) * (fu * fv);
}

// Moves each rest node with the warp's own move at the pose. warp_point and the written forms both
// read this row-by-row layout.
std::vector<Pt> warp_grid(const Deformer& warp, const Pose& pose) {
    std::vector<Pt> grid;
    for (int j = 0; j <= warp.rows; ++j)
        for (int i = 0; i <= warp.columns; ++i)
            grid.push_back(warp.move(grid_point(warp, i, j), pose));
    return grid;
}

// A point at rest in canvas units, in the local coordinates of the deformer `parent`.
Pt to_local(const Rig& rig, const std::string& parent, Pt p) {
    // Without a parent, positions stay in canvas units.
    if (parent.empty())
        return p;
    const Deformer& d = rig.deformer(parent);
    // A rotation's children are offsets from its rest origin. A warp's children are fractions of
    // its rectangle: with the rect at x 100 and 200 wide, x 150 becomes 0.25.
    if (d.kind == Deformer::Kind::rotation)
        return p - d.origin;
    return {(p.x - d.rect.x) / d.rect.width, (p.y - d.rect.y) / d.rect.height};
}

// The forms of an object over its key grid, the first axis varying fastest.
template <class MakeForm>
std::vector<Form> sample(const Rig& rig, const std::vector<Axis>& axes, MakeForm make) {
    // The key grid holds the product of the axes' key counts; if any axis has no keys, no forms
    // are made.
    std::size_t count = 1;
    for (const Axis& axis : axes)
        count *= axis.keys.size();
    std::vector<Form> forms;
    for (std::size_t f = 0; f < count; ++f) {
        Pose pose = rig.rest_pose();
        // Decodes f as mixed-radix digits: with key counts 3 and 2, f = 5 picks key 2 of the first
        // axis and key 1 of the second.
        std::size_t rest = f;
        for (const Axis& axis : axes) {
            // Parameters not on an axis keep their rest values. An axis naming a parameter the rig
            // lacks stops the build.
            if (!pose.contains(axis.parameter))
                throw std::runtime_error("unknown parameter " + axis.parameter);
            pose[axis.parameter] = axis.keys[rest % axis.keys.size()];
            rest /= axis.keys.size();
        }
        forms.push_back(make(pose));
    }
    return forms;
}

// ---------------------------------------------------------------------------------------------
// The atlas

struct Placement {
    Pt corner;       // the canvas point at the layer's first texel's corner
    cv::Rect texels; // in the atlas, padding not included
};

// The canvas region a layer paints, with a margin, in whole canvas units inside the canvas.
cv::Rect2d region(const art::Artwork& artwork, const std::string& layer) {
    // A layer with empty bounds throws rather than packing a zero-sized region.
    const cv::Rect2d b = artwork.bounds(layer);
    if (b.empty())
        throw std::runtime_error("the layer " + layer + " paints nothing");
    // Grows the bounds by kMargin, then snaps outward to whole units: paint from x 12.3 to 40.7
    // gives 7 to 46, clamped to the canvas.
    const double x0 = std::max(0.0, std::floor(b.x - kMargin));
    const double y0 = std::max(0.0, std::floor(b.y - kMargin));
    const double x1 = std::min(artwork.canvas().width, std::ceil(b.br().x + kMargin));
    const double y1 = std::min(artwork.canvas().height, std::ceil(b.br().y + kMargin));
    return {x0, y0, x1 - x0, y1 - y0};
}

// Shelf packing, tallest first. False if the layers do not fit at this scale.
bool pack(const std::vector<cv::Rect2d>& regions, double scale, int atlas_size,
          std::vector<Placement>& out) {
    // Sorts indices rather than regions so that `out` stays in the caller's layer order; the
    // stable sort also keeps equal heights in that order.
    std::vector<std::size_t> order(regions.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return regions[a].height > regions[b].height;
    });
    out.assign(regions.size(), {});
    int x = 0, y = 0, shelf = 0;
    for (std::size_t i : order) {
        // Each layer takes its scaled size rounded up, plus kPadding on every side.
        const cv::Size size(int(std::ceil(regions[i].width * scale)),
                            int(std::ceil(regions[i].height * scale)));
        const int w = size.width + 2 * kPadding, h = size.height + 2 * kPadding;
        // A layer that would cross the right edge starts a new shelf, placed below the tallest
        // layer of the current one.
        if (x + w > atlas_size) {
            x = 0;
            y += shelf;
            shelf = 0;
        }
        // Fails when one layer is wider than the atlas or a shelf runs past the bottom; build then
        // retries at a smaller scale.
        if (w > atlas_size || y + h > atlas_size)
            return false;
        // The texel rectangle excludes the padding, so neighbouring layers' paint is at least 2 *
        // kPadding texels apart.
        out[i] = {regions[i].tl(), {x + kPadding, y + kPadding, size.width, size.height}};
        x += w;
        shelf = std::max(shelf, h);
    }
    return true;
}

// Paints a layer at atlas resolution: straight alpha, CV_32FC4.
cv::Mat rasterise(const art::Artwork& artwork, const std::string& layer, const Placement& placed,
                  double scale) {
    // Paints kSupersample times finer over the same canvas area, then averages each kSupersample
    // by kSupersample block down to one texel.
    const cv::Mat fine = artwork.paint(layer, placed.corner, scale * kSupersample,
                                       placed.texels.size() * kSupersample);
    cv::Mat image;
    cv::resize(fine, image, placed.texels.size(), 0, 0, cv::INTER_AREA);
    for (int y = 0; y < image.rows; ++y) {
        auto* px = image.ptr<cv::Vec4f>(y);
        for (int x = 0; x < image.cols; ++x) {
            // Texels whose coverage would round to zero as a byte are cleared to transparent
            // black. The others have their colour divided by coverage, treating the averaged
            // colour as premultiplied, and clamped to [0, 1].
            const float a = std::clamp(px[x][3], 0.0f, 1.0f);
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

// Gives every transparent texel the colour of its nearest painted ones, so that filtering and
// mipmapping across a shape's edge never blend in a colour that is not there.
void bleed_colours(cv::Mat& atlas) {
    // known is 1 where a texel has paint and 0 elsewhere: the comparison gives 255, hence the
    // scale of 1/255.
    cv::Mat alpha;
    cv::extractChannel(atlas, alpha, 3);
    cv::Mat known = alpha > 0;
    known.convertTo(known, CV_32F, 1.0 / 255);
    cv::Mat colour;
    cv::cvtColor(atlas, colour, cv::COLOR_RGBA2RGB);
    // Each pass gives every unknown texel the mean of the known colours in its 3 by 3
    // neighbourhood, so colour spreads one texel per pass, 4 * kPadding texels in all. Texels
    // farther away than that keep their existing colour.
    for (int pass = 0; pass < 4 * kPadding; ++pass) {
        cv::Mat known3, sum, count;
        cv::merge(std::vector{known, known, known}, known3);
        // Unnormalised box filters give the sum of the known colours and the count of known
        // neighbours.
        cv::boxFilter(colour.mul(known3), sum, -1, {3, 3}, {-1, -1}, false);
        cv::boxFilter(known, count, -1, {3, 3}, {-1, -1}, false);
        // Texels filled in this pass join the known set for the next pass.
        cv::Mat next = known.clone();
        for (int y = 0; y < atlas.rows; ++y) {
            const float* k = known.ptr<float>(y);
            const float* n = count.ptr<float>(y);
            auto* c = colour.ptr<cv::Vec3f>(y);
            const auto* s = sum.ptr<cv::Vec3f>(y);
            float* k2 = next.ptr<float>(y);
            for (int x = 0; x < atlas.cols; ++x) {
                if (k[x] == 0 && n[x] > 0) {
                    c[x] = s[x] / n[x];
                    k2[x] = 1;
                }
            }
        }
        known = next;
    }
    // Only fully transparent texels take the bled colour, and they keep alpha 0, so painted texels
    // look the same as before.
    for (int y = 0; y < atlas.rows; ++y) {
        auto* px = atlas.ptr<cv::Vec4f>(y);
        const auto* c = colour.ptr<cv::Vec3f>(y);
        for (int x = 0; x < atlas.cols; ++x)
            if (px[x][3] == 0)
                px[x] = cv::Vec4f(c[x][0], c[x][1], c[x][2], 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Meshes

// Points for a mesh over a layer's paint, in the layer's texel coordinates: the outline of the
// painted area (grown by a little), points along it, and a triangular lattice inside.
std::vector<cv::Point2f> mesh_points(const cv::Mat1b& region, double spacing) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(region.clone(), contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    std::vector<cv::Point2f> points;
    // Outline points are at most `along` apart, and that step is never under 2 texels: spacing 10
    // gives 5.5, so a 12-texel edge splits into 3 pieces.
    const double along = std::max(2.0, spacing * 0.55);
    for (const auto& contour : contours) {
        std::vector<cv::Point> outline;
        // Straightens the contour to within 0.8 texel before it is subdivided.
        cv::approxPolyDP(contour, outline, 0.8, true);
        for (std::size_t i = 0; i < outline.size(); ++i) {
            const cv::Point2f a = outline[i], b = outline[(i + 1) % outline.size()];
            // Each piece adds only its start point; the end is the next edge's start, since the
            // outline is closed.
            const int pieces = std::max(1, int(std::ceil(cv::norm(b - a) / along)));
            for (int k = 0; k < pieces; ++k) // texel centres sit half a texel in
                points.push_back(a + (b - a) * (float(k) / float(pieces)) +
                                 cv::Point2f(0.5f, 0.5f));
        }
    }
    cv::Mat distance;
    cv::distanceTransform(region, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    // Rows are spacing·√3/2 apart, and every other row is shifted half a spacing, so neighbouring
    // lattice points form near-equilateral triangles.
    const double row = spacing * std::sqrt(3.0) / 2;
    int k = 0;
    for (double y = spacing * 0.5; y < region.rows; y += row, ++k) {
        for (double x = (k % 2 ? spacing : spacing * 0.5); x < region.cols; x += spacing) {
            const int xi = int(x), yi = int(y);
            // Skips lattice points within 0.6 · along of the region's edge, which keeps them clear
            // of the outline points.
            if (distance.at<float>(yi, xi) > along * 0.6)
                points.emplace_back(float(x), float(y));
        }
    }
    // Drop points closer than half a texel to one kept earlier.
    std::vector<cv::Point2f> kept;
    std::set<std::pair<int, int>> taken;
    for (cv::Point2f p : points) {
        // Rounds to half-texel cells. The first point in a cell wins, and outline points come
        // before lattice points.
        const std::pair<int, int> cell(int(std::lround(p.x * 2)), int(std::lround(p.y * 2)));
        if (taken.insert(cell).second)
            kept.push_back(p);
    }
    return kept;
}

// A mesh in one layer's texel space, whose triangles index `texels` three at a time.
struct FittedMesh {
    std::vector<Pt> texels; // vertex positions, layer texel coordinates
    std::vector<int> triangles;
};

FittedMesh fit_mesh(const cv::Mat& image, double spacing_texels) {
    cv::Mat alpha;
    cv::extractChannel(image, alpha, 3);
    // Mesh points cover the paint grown by three texels, but a triangle is kept only if it reaches
    // the paint grown by one.
    const cv::Mat1b painted = alpha > 0;
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, {7, 7});
    cv::Mat1b region, touched;
    cv::dilate(painted, region, kernel);
    cv::dilate(painted, touched, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));

    const std::vector<cv::Point2f> points = mesh_points(region, spacing_texels);
    // Subdiv2D needs every point inside its rectangle; a two-texel margin around the image holds
    // all of them.
    const cv::Rect bounds(-2, -2, image.cols + 4, image.rows + 4);
    cv::Subdiv2D subdivision(bounds);
    // Maps each point's exact coordinates to its input order, so that triangle corners returned by
    // the subdivision can be traced back to points.
    std::map<std::pair<float, float>, int> index;
    for (cv::Point2f p : points) {
        index.emplace(std::pair(p.x, p.y), int(index.size()));
        subdivision.insert(p);
    }
    std::vector<cv::Vec6f> found;
    subdivision.getTriangleList(found);

    FittedMesh mesh;
    std::map<int, int> used; // point index -> vertex index
    // A point becomes a vertex only when a kept triangle uses it, and vertices are numbered in
    // order of first use.
    const auto vertex = [&](cv::Point2f p) {
        const int i = index.at({p.x, p.y});
        const auto [it, added] = used.emplace(i, int(mesh.texels.size()));
        if (added)
            mesh.texels.emplace_back(p.x, p.y);
        return it->second;
    };
    for (const cv::Vec6f& t : found) {
        const cv::Point2f a(t[0], t[1]), b(t[2], t[3]), c(t[4], t[5]);
        if (!index.contains({a.x, a.y}) || !index.contains({b.x, b.y}) ||
            !index.contains({c.x, c.y}))
            continue; // a corner of the enclosing triangle
        // Drops near-degenerate triangles, those whose cross product is below 1e-3.
        const double area = (b - a).cross(c - a);
        if (std::abs(area) < 1e-3)
            continue;
        // Keep triangles that cover some paint.
        const cv::Rect box =
            cv::boundingRect(std::vector{a, b, c}) & cv::Rect(0, 0, image.cols, image.rows);
        if (box.empty())
            continue;
        cv::Mat1b tri(box.size(), uchar(0));
        std::vector<cv::Point> corners;
        // Removes the half-texel offset from each corner and gives it 8 fractional bits, to match
        // the shift of 8 passed to fillConvexPoly.
        for (cv::Point2f p : {a, b, c})
            corners.emplace_back(int(std::lround((p.x - 0.5f - float(box.x)) * 256)),
                                 int(std::lround((p.y - 0.5f - float(box.y)) * 256)));
        cv::fillConvexPoly(tri, corners, 255, cv::LINE_8, 8);
        // The test uses paint grown by one texel, so a triangle that only grazes the edge of the
        // paint still counts.
        if (cv::countNonZero(tri & touched(box)) == 0)
            continue;
        // Counter-clockwise on screen: with y down, a negative cross product.
        if (area < 0)
            mesh.triangles.insert(mesh.triangles.end(), {vertex(a), vertex(b), vertex(c)});
        else
            mesh.triangles.insert(mesh.triangles.end(), {vertex(a), vertex(c), vertex(b)});
    }
    return mesh;
}

// ---------------------------------------------------------------------------------------------
// Writing

void write_numbers(JsonWriter& w, const std::vector<double>& values, int decimals) {
    w.StartArray();
    for (double v : values)
        write_number(w, v, decimals);
    w.EndArray();
}

// Writes the keyform axes under Parameters: each parameter id with its keys to 6 decimals, in the
// order in which sample decodes form indices.
void write_axes(JsonWriter& w, const std::vector<Axis>& axes) {
    w.Key("Parameters");
    w.StartArray();
    for (const Axis& axis : axes) {
        w.StartObject();
        w.Key("Id");
        w.String(axis.parameter.c_str());
        w.Key("Keys");
        write_numbers(w, axis.keys, 6);
        w.EndObject();
    }
    w.EndArray();
}

void write_reference(JsonWriter& w, const char* key, const std::string& id) {
    // Leaves out empty ids, meaning no parent or no part, rather than writing empty strings.
    if (id.empty())
        return;
    w.Key(key);
    w.String(id.c_str());
}

// Positions under a warp are fractions of its grid; elsewhere canvas units.
int decimals_under(const Rig& rig, const std::string& parent) {
    if (!parent.empty() && rig.deformer(parent).kind == Deformer::Kind::warp)
        return 5;
    return 2;
}

} // namespace

// Numbers with at most `decimals` decimal places and no trailing zeros.
void write_number(JsonWriter& w, double v, int decimals) {
    // With 2 decimals, 1.5 prints as 1.50 and is trimmed to 1.5, 2 becomes 2, and -0.001 prints as
    // -0.00, trims to -0 and is written as 0.
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string s = text;
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.')
            s.pop_back();
    }
    if (s == "-0")
        s = "0";
    // Written raw, so the writer emits the trimmed text unchanged as a number.
    w.RawValue(s.c_str(), s.size(), rapidjson::kNumberType);
}

// Every parameter at its default value; sample builds each of its poses from this.
Pose Rig::rest_pose() const {
    Pose pose;
    for (const Parameter& p : parameters)
        pose[p.id] = p.default_value;
    return pose;
}

// A linear search by id; an unknown id throws.
const Deformer& Rig::deformer(const std::string& id) const {
    for (const Deformer& d : deformers)
        if (d.id == id)
            return d;
    throw std::runtime_error("no deformer " + id);
}

// Carries a canvas point at rest through deformer `from` and then each parent in turn, stopping
// before `until` or at the root. A warp moves the point through its grid at the pose. A rotation
// turns the point's offset from its rest origin, scales it and places it at the turned origin.
// Points stay in canvas units throughout.
Pt place(const Rig& rig, const std::string& from, Pt at_rest, const Pose& pose,
         const std::string& until) {
    Pt p = at_rest;
    for (std::string id = from; !id.empty() && id != until;) {
        const Deformer& d = rig.deformer(id);
        if (d.kind == Deformer::Kind::warp) {
            p = warp_point(d, warp_grid(d, pose), p);
        } else {
            const Turn t = d.turn(pose);
            p = t.origin + rotated(p - d.origin, t.angle) * t.scale;
        }
        id = d.parent;
    }
    return p;
}

Model build(const art::Artwork& artwork, const Rig& rig, int atlas_size) {
    // Every layer of the art has its rig, and every rig its layer.
    std::vector<const Layer*> layers;
    // Layers follow the art's order, which sets each mesh's draw order, which masks may be used,
    // and the order in which meshes are written.
    for (const std::string& id : artwork.layers()) {
        const auto it = std::find_if(rig.layers.begin(), rig.layers.end(),
                                     [&](const Layer& l) { return l.id == id; });
        if (it == rig.layers.end())
            throw std::runtime_error("the art's layer " + id + " has no rig");
        layers.push_back(&*it);
    }
    for (const Layer& layer : rig.layers)
        if (std::find(artwork.layers().begin(), artwork.layers().end(), layer.id) ==
            artwork.layers().end())
            throw std::runtime_error("the rig's layer " + layer.id + " is not in the art");

    std::vector<cv::Rect2d> regions;
    for (const Layer* layer : layers)
        regions.push_back(region(artwork, layer->id));

    // The largest scale, in steps of 1 %, at which every layer fits.
    Model model;
    model.canvas = artwork.canvas();
    model.rig = &rig;
    std::vector<Placement> placed;
    // Starts at 2 texels per canvas unit and steps down by 0.01 until every region packs; below
    // 0.25 the build stops.
    model.atlas_scale = 2;
    while (!pack(regions, model.atlas_scale, atlas_size, placed)) {
        model.atlas_scale -= 0.01;
        if (model.atlas_scale < 0.25)
            throw std::runtime_error("the layers do not fit in the atlas");
    }
    const double scale = model.atlas_scale;

    // Transparent black until each layer is copied into its texel rectangle; the padding stays
    // empty for bleed_colours to fill.
    model.atlas = cv::Mat(atlas_size, atlas_size, CV_32FC4, cv::Scalar::all(0));
    std::vector<cv::Mat> images;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        images.push_back(rasterise(artwork, layers[i]->id, placed[i], scale));
        images.back().copyTo(model.atlas(placed[i].texels));
    }
    bleed_colours(model.atlas);

    for (std::size_t i = 0; i < layers.size(); ++i) {
        const Layer& layer = *layers[i];
        // Draw orders step by 10 in art order, so the third layer gets 120.
        Mesh mesh{&layer, artwork.blend(layer.id), 100 + 10 * int(i), placed[i].texels, {}, {}, {},
                  {}};
        // The rig's spacing is in canvas units; the atlas scale turns it into texels.
        const FittedMesh fitted = fit_mesh(images[i], layer.spacing * scale);
        for (Pt t : fitted.texels) {
            // Texel t maps back to canvas as corner + t / scale, and to a uv through the layer's
            // atlas rectangle. At scale 1.5, t = (30, 15) with corner (7, 10) rests at (27, 20).
            mesh.rest.push_back(placed[i].corner + t * (1 / scale));
            const Pt uv = (Pt(placed[i].texels.tl()) + t) * (1.0 / atlas_size);
            mesh.uvs.push_back(uv.x);
            mesh.uvs.push_back(uv.y);
        }
        mesh.triangles = fitted.triangles;
        mesh.forms = sample(rig, layer.axes, [&](const Pose& pose) {
            Form form;
            for (Pt p : mesh.rest) {
                // Each form moves the rest point with the layer's move, if it has one, then
                // expresses it relative to the parent deformer.
                const Pt q = to_local(rig, layer.parent, layer.move ? layer.move(p, pose) : p);
                form.positions.push_back(q.x);
                form.positions.push_back(q.y);
            }
            // Layers without an opacity function are fully opaque in every form.
            form.opacity = layer.opacity ? layer.opacity(pose) : 1;
            return form;
        });
        // A mask must be a layer that is already added, that is, one earlier in the art's order.
        for (const std::string& mask : layer.masks)
            if (std::none_of(model.meshes.begin(), model.meshes.end(),
                             [&](const Mesh& m) { return m.layer->id == mask; }))
                throw std::runtime_error("the mask " + mask + " of " + layer.id +
                                         " must be drawn before it");
        model.meshes.push_back(std::move(mesh));
    }

    // One list of forms per deformer, in the rig's order; write_mesh_file pairs them with the
    // deformers by index.
    for (const Deformer& d : rig.deformers) {
        model.deformer_forms.push_back(sample(rig, d.axes, [&](const Pose& pose) {
            Form form;
            if (d.kind == Deformer::Kind::warp) {
                for (Pt p : warp_grid(d, pose)) {
                    const Pt q = to_local(rig, d.parent, p);
                    form.positions.push_back(q.x);
                    form.positions.push_back(q.y);
                }
            } else {
                form.turn = d.turn(pose);
                // Only the origin is moved into the parent's space; angle and scale are kept as
                // turn returns them.
                form.turn.origin = to_local(rig, d.parent, form.turn.origin);
            }
            return form;
        }));
    }
    return model;
}

void write_mesh_file(const std::filesystem::path& path, const Model& model) {
    // build stores only a pointer to the rig, so the rig must still exist when the model is
    // written.
    const Rig& rig = *model.rig;
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.SetIndent(' ', 1);
    w.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    w.StartObject();
    w.Key("Type");
    w.String("Kelvaro Mesh");
    w.Key("Version");
    w.Int(1);
    w.Key("Canvas");
    w.StartObject();
    w.Key("Width");
    write_number(w, model.canvas.width, 3);
    w.Key("Height");
    write_number(w, model.canvas.height, 3);
    w.EndObject();

    w.Key("Parameters");
    w.StartArray();
    for (const Parameter& p : rig.parameters) {
        w.StartObject();
        w.Key("Id");
        w.String(p.id.c_str());
        w.Key("Minimum");
        write_number(w, p.minimum, 6);
        w.Key("Default");
        write_number(w, p.default_value, 6);
        w.Key("Maximum");
        write_number(w, p.maximum, 6);
        w.EndObject();
    }
    w.EndArray();

    w.Key("Parts");
    w.StartArray();
    for (const Part& part : rig.parts) {
        w.StartObject();
        w.Key("Id");
        w.String(part.id.c_str());
        write_reference(w, "Parent", part.parent);
        w.EndObject();
    }
    w.EndArray();

    w.Key("Deformers");
    w.StartArray();
    for (std::size_t i = 0; i < rig.deformers.size(); ++i) {
        const Deformer& d = rig.deformers[i];
        const bool warp = d.kind == Deformer::Kind::warp;
        w.StartObject();
        w.Key("Id");
        w.String(d.id.c_str());
        w.Key("Type");
        w.String(warp ? "Warp" : "Rotation");
        write_reference(w, "Parent", d.parent);
        write_reference(w, "Part", d.part);
        if (warp) {
            w.Key("Columns");
            w.Int(d.columns);
            w.Key("Rows");
            w.Int(d.rows);
        }
        w.Key("Keyforms");
        w.StartObject();
        write_axes(w, d.axes);
        w.Key("Forms");
        w.StartArray();
        for (const Form& form : model.deformer_forms[i]) {
            w.StartObject();
            if (warp) {
                w.Key("Points");
                write_numbers(w, form.positions, decimals_under(rig, d.parent));
            } else {
                // Origins under a warp are grid fractions and get 5 decimals; angles get 3 and
                // scales 4.
                const int decimals = decimals_under(rig, d.parent);
                w.Key("X");
                write_number(w, form.turn.origin.x, decimals);
                w.Key("Y");
                write_number(w, form.turn.origin.y, decimals);
                w.Key("Angle");
                write_number(w, form.turn.angle, 3);
                w.Key("Scale");
                write_number(w, form.turn.scale, 4);
            }
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
        w.EndObject();
    }
    w.EndArray();

    w.Key("ArtMeshes");
    w.StartArray();
    for (const Mesh& mesh : model.meshes) {
        const Layer& layer = *mesh.layer;
        w.StartObject();
        w.Key("Id");
        w.String(layer.id.c_str());
        w.Key("Texture");
        w.Int(0);
        write_reference(w, "Parent", layer.parent);
        write_reference(w, "Part", layer.part);
        // Optional keys appear only when they differ from the defaults the format assumes: normal
        // blending, double-sided drawing, no masks and full opacity.
        if (mesh.blend != art::Blend::normal) {
            w.Key("Blend");
            w.String(mesh.blend == art::Blend::multiply ? "Multiply" : "Additive");
        }
        if (!layer.double_sided) {
            w.Key("DoubleSided");
            w.Bool(false);
        }
        if (!layer.masks.empty()) {
            w.Key("Masks");
            w.StartArray();
            for (const std::string& mask : layer.masks)
                w.String(mask.c_str());
            w.EndArray();
        }
        w.Key("Uvs");
        write_numbers(w, mesh.uvs, 6);
        w.Key("Triangles");
        w.StartArray();
        for (int t : mesh.triangles)
            w.Int(t);
        w.EndArray();
        w.Key("Keyforms");
        w.StartObject();
        write_axes(w, layer.axes);
        w.Key("Forms");
        w.StartArray();
        for (const Form& form : mesh.forms) {
            w.StartObject();
            w.Key("Positions");
            write_numbers(w, form.positions, decimals_under(rig, layer.parent));
            if (form.opacity != 1) {
                w.Key("Opacity");
                write_number(w, form.opacity, 4);
            }
            w.Key("DrawOrder");
            // Every form of a mesh carries the same draw order.
            w.Int(mesh.draw_order);
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    write_text(path, buffer.GetString());
}

void write_atlas(const std::filesystem::path& path, const cv::Mat& atlas) {
    cv::Mat bgra, bytes;
    // imwrite expects BGRA; the float channels, 0 to 1, are scaled to bytes, and values out of
    // range saturate.
    cv::cvtColor(atlas, bgra, cv::COLOR_RGBA2BGRA);
    bgra.convertTo(bytes, CV_8UC4, 255);
    if (!cv::imwrite(path.string(), bytes, {cv::IMWRITE_PNG_COMPRESSION, 9}))
        throw std::runtime_error("cannot write " + path.string());
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    // Binary mode, so the text and the final newline are written byte for byte. A failed open or
    // write shows in the stream state and throws.
    std::ofstream out(path, std::ios::binary);
    out << text << '\n';
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace gen

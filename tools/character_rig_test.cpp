// The sample character's rig as the runtime deforms the committed model: what hides behind what,
// what draws over what, and what keeps clear of what, over the poses where it matters.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "character_rig.hpp"
#include "puppet/deform.hpp"
#include "puppet/model_data.hpp"

namespace {

namespace fs = std::filesystem;
using Point = cv::Point2f;

const fs::path kSample = fs::path(SOURCE_DIR) / "resources/Resources/v3/Haru";

class Sample {
  public:
    // Deforms with the given parameters set and the others at their defaults.
    explicit Sample(const std::map<std::string, float>& values) {
        static const puppet::ModelData loaded = puppet::load_model(kSample / "Haru.model3.json");
        model_ = &loaded;
        std::vector<float> drawn;
        for (const puppet::Parameter& p : model_->parameters) {
            const auto it = values.find(p.id);
            drawn.push_back(it == values.end() ? p.default_value : p.drawn(it->second));
        }
        const std::vector<float> parts(model_->parts.size(), 1.0f);
        puppet::deform(*model_, drawn, parts, 1.0f, deformed_);
    }

    [[nodiscard]] std::vector<Point> vertices(const std::string& id) const {
        const puppet::ArtMesh& m = mesh(id);
        std::vector<Point> out;
        for (std::size_t v = 0; v < m.vertex_count(); ++v) {
            const std::size_t i = 2 * (m.first_vertex + v);
            out.emplace_back(deformed_.positions[i], deformed_.positions[i + 1]);
        }
        return out;
    }
    [[nodiscard]] float opacity(const std::string& id) const {
        return deformed_.opacities[index(id)];
    }
    [[nodiscard]] int draw_order(const std::string& id) const {
        return deformed_.draw_orders[index(id)];
    }
    // Whether a point lies on one of the mesh's triangles.
    [[nodiscard]] bool covers(const std::string& id, Point p) const {
        const puppet::ArtMesh& m = mesh(id);
        const std::vector<Point> at = vertices(id);
        for (std::size_t t = 0; t < m.triangles.size(); t += 3) {
            const std::vector<Point> corner = {at[m.triangles[t]], at[m.triangles[t + 1]],
                                               at[m.triangles[t + 2]]};
            if (cv::pointPolygonTest(corner, p, false) >= 0)
                return true;
        }
        return false;
    }
    [[nodiscard]] const puppet::ArtMesh& mesh(const std::string& id) const {
        return model_->meshes[index(id)];
    }

  private:
    [[nodiscard]] std::size_t index(const std::string& id) const {
        const auto i = model_->mesh_index(id);
        if (!i)
            throw std::runtime_error("no mesh " + id);
        return *i;
    }

    const puppet::ModelData* model_;
    puppet::DeformedModel deformed_;
};

float right_edge(const std::vector<Point>& points) {
    return std::max_element(points.begin(), points.end(),
                            [](Point a, Point b) { return a.x < b.x; })
        ->x;
}

// A mesh's outline stands a few units outside its paint: the points brought that far in.
std::vector<Point> inset(std::vector<Point> points) {
    Point centre(0, 0);
    for (Point p : points)
        centre += p / float(points.size());
    for (Point& p : points)
        p += (centre - p) * std::min(1.0, 6 / cv::norm(centre - p));
    return points;
}

const std::vector<float> kTurns = {-30, -20, -10, 0, 10, 20, 30};
const std::vector<float> kNods = {-30, 0, 30};

// The ear on the left of the picture hangs behind a lock of hair: at no turn of the head may any
// of it show beside the lock, where it would be a pale sliver against the hair behind.
TEST(SampleRig, TheEarUnderTheLockNeverShows) {
    for (float x : kTurns)
        for (float y : kNods) {
            SCOPED_TRACE("ParamAngleX " + std::to_string(x) + ", ParamAngleY " + std::to_string(y));
            const Sample s({{"ParamAngleX", x}, {"ParamAngleY", y}});
            ASSERT_LT(s.draw_order("EarR"), s.draw_order("HairSideR"));
            ASSERT_LT(s.draw_order("EarR"), s.draw_order("Face"));
            for (Point p : inset(s.vertices("EarR")))
                EXPECT_TRUE(s.covers("HairSideR", p) || s.covers("Face", p)) << p;
        }
}

// The ear on the right of the picture shows beside the face; as the face turns that way, it goes
// in behind it, never further out past the face's edge than at rest, and is gone at a full turn.
TEST(SampleRig, TheEarTurnedAwayGoesBehindTheFace) {
    const Sample rest({});
    const float out_at_rest = right_edge(rest.vertices("EarL")) - right_edge(rest.vertices("Face"));
    for (float x : kTurns)
        for (float y : kNods) {
            SCOPED_TRACE("ParamAngleX " + std::to_string(x) + ", ParamAngleY " + std::to_string(y));
            const Sample s({{"ParamAngleX", x}, {"ParamAngleY", y}});
            ASSERT_LT(s.draw_order("EarL"), s.draw_order("Face"));
            if (x <= 0)
                continue;
            const float out = right_edge(s.vertices("EarL")) - right_edge(s.vertices("Face"));
            EXPECT_LT(out, out_at_rest * (1 - x / 30) + 1);
            if (x == 30) {
                EXPECT_LT(s.opacity("EarL"), 0.01f);
            }
        }
}

// Brows draw over the fringe in a colour that stands out on it, and raised, lowered or tilted
// they stay on the face above the eyes, moving far enough to read.
TEST(SampleRig, BrowsShowOverTheFringeAndStayAboveTheEyes) {
    const cv::Mat atlas =
        cv::imread((kSample / "Haru.1024/texture_00.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(atlas.empty());
    const auto paint = [&](const std::string& id) {
        const puppet::ArtMesh& m = Sample({}).mesh(id);
        float u0 = 1, v0 = 1, u1 = 0, v1 = 0;
        for (std::size_t i = 0; i < m.uvs.size(); i += 2) {
            u0 = std::min(u0, m.uvs[i]), u1 = std::max(u1, m.uvs[i]);
            v0 = std::min(v0, m.uvs[i + 1]), v1 = std::max(v1, m.uvs[i + 1]);
        }
        const cv::Rect box(int(u0 * atlas.cols), int(v0 * atlas.rows), int((u1 - u0) * atlas.cols),
                           int((v1 - v0) * atlas.rows));
        cv::Mat grey, alpha;
        cv::cvtColor(atlas(box), grey, cv::COLOR_BGRA2GRAY);
        cv::extractChannel(atlas(box), alpha, 3);
        return cv::mean(grey, alpha > 240)[0];
    };
    EXPECT_LT(paint("BrowL"), 0.6 * paint("HairFront"));

    for (const char* n : {"L", "R"}) {
        const std::string brow = std::string("Brow") + n;
        const std::string y_id = std::string("ParamBrow") + n + "Y";
        const std::string angle_id = std::string("ParamBrow") + n + "Angle";
        const auto top = [](const std::vector<Point>& points) {
            return std::min_element(points.begin(), points.end(),
                                    [](Point a, Point b) { return a.y < b.y; })
                ->y;
        };
        const Sample rest({});
        const float eye_top = top(rest.vertices(std::string("EyeWhite") + n));
        for (float y : {-1.0f, 0.0f, 1.0f})
            for (float angle : {-1.0f, 0.0f, 1.0f}) {
                SCOPED_TRACE(brow + " Y " + std::to_string(y) + ", angle " + std::to_string(angle));
                const Sample s({{y_id, y}, {angle_id, angle}});
                ASSERT_GT(s.draw_order(brow), s.draw_order("HairFront"));
                for (Point p : s.vertices(brow)) {
                    EXPECT_LT(p.y, eye_top) << p;
                    EXPECT_TRUE(s.covers("Face", p)) << p;
                }
            }
        // How far the middle rises and falls, and the ends part, at the ends of the ranges.
        const auto middle = [&](const Sample& s) {
            const std::vector<Point> v = s.vertices(brow);
            float sum = 0;
            for (Point p : v)
                sum += p.y;
            return sum / float(v.size());
        };
        const auto slope = [&](const Sample& s) {
            const std::vector<Point> v = s.vertices(brow);
            const auto [left, right] =
                std::minmax_element(v.begin(), v.end(), [](Point a, Point b) { return a.x < b.x; });
            return right->y - left->y;
        };
        EXPECT_GT(middle(rest) - middle(Sample({{y_id, 1}})), 20) << brow;
        EXPECT_GT(middle(Sample({{y_id, -1}})) - middle(rest), 8) << brow;
        EXPECT_GT(std::abs(slope(Sample({{angle_id, 1}})) - slope(Sample({{angle_id, -1}}))), 40)
            << brow;
    }
}

// Half closed, the lid comes down over the eye: the shine on it stays below the lashes' lower
// edge rather than showing as a pale rim under them. Checked on the rig, where that edge is exact.
TEST(SampleRig, HalfClosedEyesShowNoShineUnderTheLashes) {
    const art::Artwork artwork = art::Artwork::load(fs::path(SOURCE_DIR) / "assets/haru.svg");
    std::vector<std::string> warnings;
    const gen::Rig rig = rig::make_rig(artwork, {}, warnings);
    const auto layer = [&](const std::string& id) {
        return *std::find_if(rig.layers.begin(), rig.layers.end(),
                             [&](const gen::Layer& l) { return l.id == id; });
    };
    for (const std::string n : {"L", "R"}) {
        const gen::Layer lid = layer("LidUpper" + n), shine = layer("Highlight" + n);
        const cv::Rect2d painted = artwork.bounds(shine.id);
        const auto lash_line = artwork.outline("eye" + n + "-upper"); // the lashes' lower edge
        for (float open : {0.3f, 0.45f, 0.6f, 1.0f})
            for (float smile : {0.0f, 1.0f}) {
                SCOPED_TRACE(n + " open " + std::to_string(open) + ", smile " +
                             std::to_string(smile));
                gen::Pose pose = rig.rest_pose();
                pose["ParamEye" + n + "Open"] = open;
                pose["ParamEye" + n + "Smile"] = smile;
                for (gen::Pt edge : lash_line.front()) {
                    if (edge.x < painted.x || edge.x > painted.br().x)
                        continue;
                    EXPECT_GT(shine.move({edge.x, painted.y}, pose).y, lid.move(edge, pose).y)
                        << edge.x;
                }
            }
    }
}

} // namespace

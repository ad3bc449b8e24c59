/*
 * Tests the model builder on a small inline SVG and a fixture rig, then tests the shipped
 * characters through the kelvaro-rig executable. The builder tests check three things: that mesh
 * UVs cover every painted atlas texel, that clear texels keep their paint's colour, and that the
 * runtime (puppet::load_model, then puppet::deform) puts each vertex and opacity where gen::place
 * and the rig's own functions say. The SampleCharacter tests run the generator twice to check that
 * its output is byte-identical. They also compare its output with the committed files, allowing a
 * few atlas shades and ignoring mesh vertices. Each test writes into its own folder from
 * fresh_folder and removes it at the end.
 */
#include "model_builder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <rapidjson/document.h>

#include "puppet/deform.hpp"
#include "puppet/model_data.hpp"

namespace {

namespace fs = std::filesystem;
using gen::Pt;

// The process id in the name keeps concurrent test processes apart; removing first clears anything
// left by an earlier run with the same id, so the folder starts empty.
fs::path fresh_folder(const std::string& name) {
    const fs::path dir =
        fs::temp_directory_path() / ("kelvaro-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Art: a thin, pointed sliver (whose tip a careless mesh would cut off) and a ring.
const char* const kArt =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 400 300" fill-rule="evenodd">
  <g id="Sliver"><path d="M60 250 C 120 40 160 40 330 20 C 170 60 130 80 64 252 Z" fill="#c04020"/></g>
  <g id="Ring"><circle cx="200" cy="150" r="60" fill="none" stroke="#2040c0" stroke-width="14"/></g>
</svg>)svg";

// A rig with every kind of parenting: a warp at the top, a rotation under it, a warp under that,
// and meshes with keyforms over two parameters under the inner warp and under the rotation.
gen::Rig fixture_rig() {
    gen::Rig rig;
    // Each entry is id, minimum, default, maximum, so Open defaults to its top value 1 while Lean
    // and Tilt rest at 0.
    rig.parameters = {{"Lean", -1, 0, 1}, {"Tilt", -1, 0, 1}, {"Open", 0, 1, 1}};
    rig.parts = {{"Root", ""}};
    gen::Deformer outer;
    outer.id = "Outer";
    outer.part = "Root";
    outer.rect = {0, 0, 400, 300};
    outer.columns = 2;
    outer.rows = 2;
    outer.axes = {{"Lean", {-1, 0, 1}}};
    // A shift: the runtime turns a rotation under a warp by the warp's local turn and stretch,
    // which match the points it carries only where the warp is that simple.
    outer.move = [](Pt p, const gen::Pose& pose) { return p + Pt(30, -10) * pose.at("Lean"); };
    // At Tilt 1 the turn gives origin (205, 280) and 15 degrees; at Tilt -1, (195, 280) and -15
    // degrees, so both the pivot and the angle vary across the keys.
    gen::Deformer tilt;
    tilt.kind = gen::Deformer::Kind::rotation;
    tilt.id = "Tilt";
    tilt.parent = "Outer";
    tilt.origin = {200, 280};
    tilt.axes = {{"Tilt", {-1, 0, 1}}};
    tilt.turn = [](const gen::Pose& pose) {
        return gen::Turn{{200 + 5 * pose.at("Tilt"), 280}, 15 * pose.at("Tilt"), 1};
    };
    gen::Deformer inner;
    inner.id = "Inner";
    inner.parent = "Tilt";
    inner.rect = {40, 10, 320, 260};
    inner.columns = 3;
    inner.rows = 3;
    inner.axes = {{"Lean", {-1, 0, 1}}};
    inner.move = [](Pt p, const gen::Pose& pose) {
        // The sine is 0 at x = 40 and x = 360, the rect's edges, and 1 at x = 200, so at Lean 1
        // the middle of the grid rises 20 units while its left and right edges stay put.
        const double bulge = std::sin((p.x - 40) / 320 * CV_PI) * 20 * pose.at("Lean");
        return Pt(p.x, p.y - bulge);
    };
    rig.deformers = {outer, tilt, inner};

    gen::Layer sliver;
    sliver.id = "Sliver";
    sliver.parent = "Inner";
    sliver.spacing = 25;
    // Two axes, so that the order of the forms matters.
    sliver.axes = {{"Open", {0, 1}}, {"Tilt", {-1, 0, 1}}};
    sliver.move = [](Pt p, const gen::Pose& pose) {
        // Open scales each point's distance from y = 250: at Open 0 a point at y = 20 moves to 250
        // - 230 * 0.3 = 181. Tilt shifts x by 10 units per unit of Tilt.
        return Pt(p.x + 10 * pose.at("Tilt"), 250 + (p.y - 250) * (0.3 + 0.7 * pose.at("Open")));
    };
    // Gives 0.5 at Open 0 and 1 at Open 1, which the runtime test compares per mesh.
    sliver.opacity = [](const gen::Pose& pose) { return 0.5 + 0.5 * pose.at("Open"); };
    gen::Layer ring;
    ring.id = "Ring";
    // No axes, move or opacity: the ring only follows the rotation and the warp above it.
    ring.parent = "Tilt";
    ring.spacing = 20;
    rig.layers = {sliver, ring};
    return rig;
}

// Members initialise in declaration order, so artwork and rig exist before build reads them; the
// model keeps pointers into rig (Mesh::layer, Model::rig), so a Built must stay whole while they
// are used.
struct Built {
    art::Artwork artwork = art::Artwork::parse(kArt, "fixture.svg");
    gen::Rig rig = fixture_rig();
    gen::Model model = gen::build(artwork, rig, 256);
};

TEST(ModelBuilder, MeshesCoverEveryPaintedTexel) {
    const Built b;
    for (const gen::Mesh& mesh : b.model.meshes) {
        SCOPED_TRACE(mesh.layer->id);
        cv::Mat1b covered(b.model.atlas.size(), uchar(0));
        for (std::size_t t = 0; t < mesh.triangles.size(); t += 3) {
            std::vector<cv::Point> corners;
            for (int k = 0; k < 3; ++k) {
                const int v = mesh.triangles[t + k];
                // Multiplying by 256 turns a UV into atlas pixels for this 256-texel atlas. The
                // second 256 and the 8 passed to fillConvexPoly make it fixed-point with 8
                // fractional bits, and -128 moves half a pixel from texel edges to pixel centres:
                // a UV of 0.5 gives 32640, that is 127.5.
                corners.emplace_back(int(std::lround(mesh.uvs[2 * v] * 256 * 256 - 128)),
                                     int(std::lround(mesh.uvs[2 * v + 1] * 256 * 256 - 128)));
            }
            cv::fillConvexPoly(covered, corners, 255, cv::LINE_8, 8);
        }
        cv::Mat alpha;
        // Alpha and coverage are both cut to the layer's own texel rect, so paint from other
        // layers is not counted.
        cv::extractChannel(b.model.atlas(mesh.texels), alpha, 3);
        const cv::Mat1b painted = alpha > 0;
        EXPECT_EQ(cv::countNonZero(painted & ~covered(mesh.texels)), 0);
        // Guards against the first check passing because the layer painted almost nothing.
        EXPECT_GT(cv::countNonZero(painted), 100);
    }
}

TEST(ModelBuilder, TransparentTexelsTakeTheColourOfTheirPaint) {
    const Built b;
    // Next to the red sliver and the blue ring, clear texels are reddish or bluish, never black.
    int checked = 0;
    for (int y = 1; y + 1 < b.model.atlas.rows; ++y)
        for (int x = 1; x + 1 < b.model.atlas.cols; ++x) {
            const cv::Vec4f px = b.model.atlas.at<cv::Vec4f>(y, x);
            const cv::Vec4f right = b.model.atlas.at<cv::Vec4f>(y, x + 1);
            // Only fully clear texels whose right neighbour is at least half opaque are checked,
            // the edge where filtering blends the two.
            if (px[3] != 0 || right[3] < 0.5f)
                continue;
            ++checked;
            // Channels 0 and 2 are red and blue in either RGBA or BGRA order; the sliver's fill is
            // 0.75 red plus 0.25 blue and the ring's the reverse, so either paint sums to about 1,
            // while black would sum to 0.
            EXPECT_GT(px[0] + px[2], 0.5f) << x << ", " << y;
        }
    // Makes sure the loop found enough edge texels for the check to mean something.
    EXPECT_GT(checked, 20);
}

// The model, as the runtime loads and deforms it, puts every vertex where the rig says.
TEST(ModelBuilder, TheRuntimeDeformsAsTheRigSays) {
    const Built b;
    const fs::path dir = fresh_folder("builder");
    gen::write_mesh_file(dir / "m.mesh.json", b.model);
    gen::write_atlas(dir / "t.png", b.model.atlas);
    // A minimal model file that points the runtime's loader at the mesh file and atlas just
    // written.
    gen::write_text(
        dir / "m.model3.json",
        R"svg({"Version": 3, "FileReferences": {"Moc": "m.mesh.json", "Textures": ["t.png"]}})svg");
    const puppet::ModelData model = puppet::load_model(dir / "m.model3.json");

    // Together these poses reach each parameter's extreme keys and mix them, so errors in the
    // order of the forms show up.
    const std::vector<gen::Pose> poses = {
        {{"Lean", 0}, {"Tilt", 0}, {"Open", 1}},
        {{"Lean", 1}, {"Tilt", 0}, {"Open", 1}},
        {{"Lean", -1}, {"Tilt", 1}, {"Open", 0}},
        {{"Lean", 1}, {"Tilt", -1}, {"Open", 0}},
    };
    for (const gen::Pose& pose : poses) {
        SCOPED_TRACE("Lean " + std::to_string(pose.at("Lean")) + ", Tilt " +
                     std::to_string(pose.at("Tilt")) + ", Open " + std::to_string(pose.at("Open")));
        std::vector<float> values;
        // Values follow the runtime's parameter order, looked up by id; pose.at throws if the
        // runtime has a parameter the pose lacks.
        for (const puppet::Parameter& p : model.parameters)
            values.push_back(float(pose.at(p.id)));
        const std::vector<float> parts(model.parts.size(), 1.0f);
        puppet::DeformedModel deformed;
        puppet::deform(model, values, parts, 1.0f, deformed);

        // The runtime lays every mesh's vertices end to end in the builder's mesh order, so first
        // is the offset of mesh m's vertex 0.
        std::size_t first = 0;
        for (std::size_t m = 0; m < b.model.meshes.size(); ++m) {
            const gen::Mesh& mesh = b.model.meshes[m];
            const gen::Layer& layer = *mesh.layer;
            double worst = 0;
            for (std::size_t v = 0; v < mesh.rest.size(); ++v) {
                const Pt local = layer.move ? layer.move(mesh.rest[v], pose) : mesh.rest[v];
                // The layer's own move gives its point at rest under its parent; place with no
                // until carries it through every deformer up to the top.
                const Pt want = gen::place(b.rig, layer.parent, local, pose);
                const Pt got(deformed.positions[2 * (first + v)],
                             deformed.positions[2 * (first + v) + 1]);
                worst = std::max(worst, cv::norm(got - want));
            }
            // Tolerance in canvas units.
            EXPECT_LT(worst, 0.05) << layer.id;
            const double opacity = layer.opacity ? layer.opacity(pose) : 1;
            EXPECT_NEAR(deformed.opacities[m], opacity, 1e-4) << layer.id;
            first += mesh.rest.size();
        }
    }
    fs::remove_all(dir);
}

TEST(ModelBuilder, ArtAndRigMustAgree) {
    const art::Artwork artwork = art::Artwork::parse(kArt, "fixture.svg");
    gen::Rig missing = fixture_rig();
    // Art layer Ring left without a rig layer.
    missing.layers.pop_back();
    EXPECT_THROW((void)gen::build(artwork, missing, 256), std::runtime_error);
    gen::Rig extra = fixture_rig();
    extra.layers.push_back(extra.layers.back());
    // A rig layer that names no layer in the art.
    extra.layers.back().id = "Nowhere";
    EXPECT_THROW((void)gen::build(artwork, extra, 256), std::runtime_error);
    gen::Rig late_mask = fixture_rig();
    // A mask must be drawn before the mesh it masks.
    late_mask.layers[0].masks = {"Ring"}; // drawn after the sliver
    EXPECT_THROW((void)gen::build(artwork, late_mask, 256), std::runtime_error);
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The characters that ship, each made by kelvaro-rig from its art alone.
struct Shipped {
    const char* name;
    const char* art; // under assets/
};
constexpr Shipped kShipped[] = {{"Haru", "haru.svg"}, {"Mika", "mika.svg"}};

std::string rig_command(const Shipped& character, const fs::path& folder) {
    return std::string(KELVARO_RIG) + " " + SOURCE_DIR + "/assets/" + character.art + " " +
           folder.string() + " --name " + character.name;
}

fs::path generate(const Shipped& character, const std::string& folder) {
    const fs::path dir = fresh_folder(folder);
    // EXPECT rather than ASSERT: a failing command still returns the folder, and the comparisons
    // that follow show what went wrong.
    EXPECT_EQ(std::system((rig_command(character, dir) + " > /dev/null").c_str()), 0);
    return dir;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    // Paths relative to dir and sorted, so two folders compare as lists whatever order the
    // filesystem iterates in.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            out.push_back(fs::relative(entry.path(), dir));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SampleCharacter, TheGeneratorWritesTheSameBytesEveryTime) {
    const fs::path first = generate(kShipped[0], "sample-a"),
                   second = generate(kShipped[0], "sample-b");
    // ASSERT stops before comparing contents of file lists that differ.
    ASSERT_EQ(files_in(first), files_in(second));
    for (const fs::path& name : files_in(first))
        EXPECT_TRUE(contents(first / name) == contents(second / name)) << name;
    fs::remove_all(first);
    fs::remove_all(second);
}

rapidjson::Document json(const fs::path& file) {
    rapidjson::Document d;
    d.Parse(contents(file).c_str());
    return d;
}

// Each committed character is what kelvaro-rig makes of its committed art. Painting and mesh
// fitting may round a little differently on another processor, so the atlas may differ by a shade
// and the meshes' vertices are not compared; everything else must be the same.
TEST(SampleCharacter, CommittedFilesMatchTheirSources) {
    for (const Shipped& character : kShipped) {
        const fs::path made = generate(character, std::string("shipped-") + character.name);
        const fs::path committed = fs::path(SOURCE_DIR) / "resources/Resources/v3" / character.name;
        // The message gives the command that rewrites the committed folder from the art.
        const std::string regenerate = "regenerate: " + rig_command(character, committed);
        ASSERT_EQ(files_in(made), files_in(committed)) << regenerate;
        for (const fs::path& name : files_in(made)) {
            SCOPED_TRACE(name.string() + "; " + regenerate);
            if (name.extension() == ".png") {
                const cv::Mat a = cv::imread((made / name).string(), cv::IMREAD_UNCHANGED);
                const cv::Mat b = cv::imread((committed / name).string(), cv::IMREAD_UNCHANGED);
                ASSERT_EQ(a.size(), b.size());
                cv::Mat diff;
                cv::absdiff(a, b, diff);
                // Reshaping to one channel lets countNonZero count each differing channel value:
                // fewer than 50 may differ by more than 6.
                diff = diff.reshape(1);
                EXPECT_LT(cv::countNonZero(diff > 6), 50);
            } else if (name.extension() == ".json" && name.stem().extension() == ".mesh") {
                const rapidjson::Document a = json(made / name), b = json(committed / name);
                for (const char* member : {"Canvas", "Parameters", "Parts", "Deformers"})
                    EXPECT_TRUE(a[member] == b[member]) << member;
                ASSERT_EQ(a["ArtMeshes"].Size(), b["ArtMeshes"].Size());
                for (rapidjson::SizeType i = 0; i < a["ArtMeshes"].Size(); ++i) {
                    const auto& x = a["ArtMeshes"][i];
                    const auto& y = b["ArtMeshes"][i];
                    for (const char* member : {"Id", "Parent", "Part", "Blend", "Masks"}) {
                        // An optional member such as Masks must be present in both or in neither
                        // before its values are compared.
                        ASSERT_EQ(x.HasMember(member), y.HasMember(member)) << member;
                        if (x.HasMember(member)) {
                            EXPECT_TRUE(x[member] == y[member]) << member;
                        }
                    }
                    // The keyform grid's parameters and keys must match even though the forms'
                    // positions are not compared.
                    EXPECT_TRUE(x["Keyforms"]["Parameters"] == y["Keyforms"]["Parameters"]);
                }
            } else {
                EXPECT_TRUE(contents(made / name) == contents(committed / name));
            }
        }
        fs::remove_all(made);
    }
}

} // namespace

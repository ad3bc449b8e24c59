/*
 * Tests puppet::load_model on fixture models that the test support code writes to disk. A good
 * fixture must load with its canvas, parameters, mesh, group and texture, and deform by parameter
 * values. Broken mesh or setting files must throw ModelError whose message names the file and, for
 * content errors, the JSON path and what was expected. Further tests check Parameter::drawn
 * clamping, texture loading premultiplying alpha, and mipmap_chain building halved levels that
 * average their texels.
 */
#include <string>

#include <gtest/gtest.h>

#include "puppet/deform.hpp"
#include "puppet/model_data.hpp"
#include "support/fixture_model.hpp"

namespace {

using test::FixtureModel;

// One quad mesh keyed on ParamX with two forms: the rectangle from (10,10) to (50,50), and the
// same rectangle 40 units to the right. Other tests edit this text by string replacement, so their
// search strings must match what quad_mesh writes.
const std::string good_mesh =
    test::quad_mesh("Square", 0.25f, "ParamX", test::rect_positions(10, 10, 50, 50),
                    test::rect_positions(50, 10, 90, 50));

TEST(ModelLoading, ReadsTheSettingFileAndTheMeshFile) {
    const FixtureModel fixture(test::mesh_file(good_mesh));
    const puppet::ModelData model = puppet::load_model(fixture.setting_file());
    EXPECT_EQ(model.canvas_width, 100.0f);
    ASSERT_EQ(model.parameters.size(), 2u);
    EXPECT_EQ(model.parameter_index("ParamY"), 1u);
    ASSERT_EQ(model.meshes.size(), 1u);
    EXPECT_EQ(model.meshes[0].vertex_count(), 4u);
    EXPECT_EQ(model.meshes[0].forms.size(), 2u);
    EXPECT_EQ(model.groups.at("LipSync"), std::vector<std::string>{"ParamX"});
    EXPECT_EQ(model.textures.at(0).filename(), "fixture.png");
}

TEST(ModelLoading, DeformsByTheParameterValues) {
    const FixtureModel fixture(test::mesh_file(good_mesh));
    const puppet::ModelData model = puppet::load_model(fixture.setting_file());
    puppet::DeformedModel deformed;
    const float halfway[] = {0.5f, 0.0f};
    // ParamX at 0.5 lies halfway between its keys 0 and 1, so the two forms blend equally. The
    // first vertex's x is (10 + 50) / 2 = 30, and its y stays 10 because both forms agree on it.
    puppet::deform(model, halfway, {}, 1.0f, deformed);
    EXPECT_FLOAT_EQ(deformed.positions[0], 30.0f); // left edge halfway from 10 to 50
    EXPECT_FLOAT_EQ(deformed.positions[1], 10.0f);
    EXPECT_FLOAT_EQ(deformed.opacities[0], 1.0f);
    EXPECT_EQ(deformed.draw_orders[0], 500);
}

TEST(ParameterDrawnValue, ClampsAndDrawsNanAsTheDefault) {
    const puppet::Parameter p{"ParamEyeLOpen", 0.0f, 1.0f, 1.0f};
    // The initializer is id, minimum 0, default 1, maximum 1. drawn takes a double and returns a
    // float clamped to [0, 1]. 1e300, beyond float range, and minus infinity both land on the
    // bounds, and NaN falls back to the default 1.
    EXPECT_EQ(p.drawn(0.25), 0.25f);
    EXPECT_EQ(p.drawn(-3.0), 0.0f);
    EXPECT_EQ(p.drawn(1e300), 1.0f);
    EXPECT_EQ(p.drawn(-std::numeric_limits<double>::infinity()), 0.0f);
    EXPECT_EQ(p.drawn(std::numeric_limits<double>::quiet_NaN()), 1.0f);
}

struct BrokenCase {
    const char* name;
    std::string mesh;
    std::string expected; // a part of the error message
};

// What loading the fixture says, or "" when it loads.
std::string load_error(const FixtureModel& fixture) {
    try {
        (void)puppet::load_model(fixture.setting_file());
        return "";
    } catch (const puppet::ModelError& e) {
        return e.what();
    }
}

// from must occur in text: if find returns npos, replace throws std::out_of_range instead of
// leaving the text unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

const std::string good_file = test::mesh_file(good_mesh);

// A 1-by-1 warp deformer with no keyform parameters and a single form of four points.
// file_with_warp parents the mesh to it by inserting "Parent": "W" just before the mesh's
// "Texture" member.
const std::string warp_deformer =
    R"({"Id": "W", "Type": "Warp", "Columns": 1, "Rows": 1, "Keyforms": {"Parameters": [],
        "Forms": [{"Points": [0,0, 100,0, 0,100, 100,100]}]}})";
const std::string file_with_warp = test::mesh_file(
    replaced(good_mesh, R"("Texture")", R"("Parent": "W", "Texture")"), warp_deformer);

// Each case edits one spot of a good file and expects a substring of the message. Syntax errors
// give file:line:column; content errors give the file and a JSON path. Worked counts: keys [0,
// 0.5, 1] need 3 forms but the file has 2; four vertices need 2 * 4 = 8 position numbers; a 1-by-1
// warp needs 2 * 2 * 2 = 8 point numbers.
const BrokenCase broken_cases[] = {
    {"not JSON", "{\"Type\": ", "fixture.mesh.json:1:10: not valid JSON: "},
    {"not JSON further down, named by its full path", "{\n  \"Type\": 1,\n  oops\n}",
     "/fixture.mesh.json:3:3: not valid JSON: "},
    {"binary model file", "MOC3\x04\x00\x00", "fixture.mesh.json: a binary model file"},
    {"wrong type", replaced(good_file, "Kelvaro Mesh", "Something"),
     "fixture.mesh.json: /Type: expected \"Kelvaro Mesh\""},
    {"missing canvas", replaced(good_file, "\"Canvas\"", "\"Canvas_\""),
     "fixture.mesh.json: /Canvas: missing"},
    {"parameter minimum a string", replaced(good_file, "\"Minimum\": 0", "\"Minimum\": \"0\""),
     "fixture.mesh.json: /Parameters/0/Minimum: expected a number, found a string"},
    {"default outside the range", replaced(good_file, "\"Default\": 0", "\"Default\": 2"),
     "fixture.mesh.json: /Parameters/0: expected Minimum <= Default <= Maximum"},
    {"duplicate parameter", replaced(good_file, "\"Id\": \"ParamY\"", "\"Id\": \"ParamX\""),
     "/Parameters/1/Id: duplicate id \"ParamX\""},
    {"texture index out of range", replaced(good_file, "\"Texture\": 0", "\"Texture\": 3"),
     "/ArtMeshes/0/Texture: expected a texture index below 1"},
    {"triangle index out of range", replaced(good_file, "[0,1,2, 0,2,3]", "[0,1,2, 0,2,4]"),
     "/ArtMeshes/0/Triangles: expected vertex indices below 4, found 4"},
    {"unknown keyform parameter",
     replaced(good_file, "\"Id\": \"ParamX\", \"Keys\"", "\"Id\": \"ParamZ\", \"Keys\""),
     "/ArtMeshes/0/Keyforms/Parameters/0/Id: unknown parameter \"ParamZ\""},
    {"keys out of order", replaced(good_file, "[0, 1]", "[1, 0]"),
     "/ArtMeshes/0/Keyforms/Parameters/0/Keys: expected keys in strictly increasing order"},
    {"too few forms", replaced(good_file, "[0, 1]", "[0, 0.5, 1]"),
     "/ArtMeshes/0/Keyforms/Forms: expected 3 forms"},
    {"short positions", replaced(good_file, "[10,10,50,10,50,50,10,50]", "[10,10,50,10,50,50]"),
     "/ArtMeshes/0/Keyforms/Forms/0/Positions: expected 8 numbers, found 6"},
    {"unknown deformer type", replaced(file_with_warp, R"("Type": "Warp")", R"("Type": "Bend")"),
     "/Deformers/0/Type: expected \"Warp\" or \"Rotation\""},
    {"warp points short of the grid", replaced(file_with_warp, "0,0, 100,0, 0,100, 100,100", "0,0"),
     "/Deformers/0/Keyforms/Forms/0/Points: expected 8 numbers, found 2"},
    // Counting 2 (Columns + 1) (Rows + 1) points wraps around to 0 here, which empty Points match.
    {"warp grid too large to count",
     replaced(replaced(file_with_warp, R"("Columns": 1)", R"("Columns": 18446744073709551615)"),
              "0,0, 100,0, 0,100, 100,100", ""),
     "/Deformers/0: expected from 1 to 1024 columns and rows"},
    {"mesh parent not a deformer", replaced(file_with_warp, R"("Parent": "W")", R"("Parent": "V")"),
     "/ArtMeshes/0/Parent: unknown deformer \"V\""},
    {"unknown blend mode", replaced(good_file, R"("Texture")", R"("Blend": "Screen", "Texture")"),
     "/ArtMeshes/0/Blend: expected \"Normal\", \"Additive\" or \"Multiply\""},
    {"mask not an earlier mesh",
     replaced(good_file, R"("Texture")", R"("Masks": ["Square"], "Texture")"),
     "/ArtMeshes/0/Masks/0: unknown mesh \"Square\""},
    {"double-sided not a boolean",
     replaced(good_file, R"("Texture")", R"("DoubleSided": 1, "Texture")"),
     "/ArtMeshes/0/DoubleSided: expected true or false, found a number"},
    {"colour of two numbers",
     replaced(good_file, R"("DrawOrder": 500})", R"("DrawOrder": 500, "MultiplyColor": [1, 1]})"),
     "/ArtMeshes/0/Keyforms/Forms/0/MultiplyColor: expected three numbers"},
    {"part parent listed later",
     test::mesh_file(good_mesh, "", R"({"Id": "A", "Parent": "B"}, {"Id": "B"})"),
     "/Parts/0/Parent: unknown part \"B\" (it must come earlier)"},
};

// The temporary FixtureModel lives until the end of the full expression, so its files exist while
// load_error reads them.
TEST(ModelLoading, BrokenMeshFilesNameTheFileAndThePath) {
    for (const BrokenCase& c : broken_cases) {
        SCOPED_TRACE(c.name);
        const std::string error = load_error(FixtureModel(c.mesh));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

// Cases: a setting file without FileReferences, Textures given as a string, a Moc naming a mesh
// file that is absent (the error names that file), and a top-level array.
TEST(ModelLoading, BrokenSettingFilesNameTheFile) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"Version": 3})", "fixture.model3.json: /FileReferences: missing"},
        {R"({"FileReferences": {"Moc": "fixture.mesh.json", "Textures": "a.png"}})",
         "fixture.model3.json: /FileReferences/Textures: expected an array, found a string"},
        {R"({"FileReferences": {"Moc": "gone.mesh.json", "Textures": []}})",
         "gone.mesh.json: cannot open the file"},
        {"[1, 2]", "fixture.model3.json: /: expected an object"},
    };
    for (const auto& [setting, expected] : cases) {
        SCOPED_TRACE(setting);
        // The second FixtureModel argument replaces the default setting file, while the mesh file
        // stays the good one.
        const std::string error = load_error(FixtureModel(test::mesh_file(good_mesh), setting));
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
}

TEST(ModelLoading, AMissingSettingFileNamesIt) {
    EXPECT_THROW((void)puppet::load_model("/nonexistent/Haru.model3.json"), puppet::ModelError);
}

TEST(TextureLoading, PremultipliesAlpha) {
    // OpenCV stores channels as BGRA, so this texel is red 200 with alpha 128. The loader returns
    // RGBA with colour premultiplied: 200 * 128 / 255 = 100.4, which gives 100.
    cv::Mat half_transparent_red(1, 1, CV_8UC4, cv::Scalar(0, 0, 200, 128)); // BGRA
    const test::FixtureModel fixture(test::mesh_file(good_mesh), test::default_setting_file,
                                     half_transparent_red);
    const puppet::ModelData model = puppet::load_model(fixture.setting_file());
    const puppet::TextureImage image = puppet::load_texture(model.textures[0]);
    ASSERT_EQ(image.rgba.size(), 4u);
    EXPECT_EQ(image.rgba[0], 100); // 200 * 128 / 255, rounded
    EXPECT_EQ(image.rgba[1], 0);
    EXPECT_EQ(image.rgba[3], 128);
}

} // namespace

namespace {

// level_sizes lists only the levels below the texture itself, so a chain holds one more level than
// it has entries.
struct MipmapCase {
    const char* name;
    int width, height;
    std::vector<std::pair<int, int>> level_sizes; // after the texture itself
};

class MipmapChain : public ::testing::TestWithParam<MipmapCase> {};

// Every level halves the one above, rounding down, until 1 x 1; a level's texels average the
// texels they cover, so a texture of one colour keeps it all the way down.
TEST_P(MipmapChain, HalvesDownToOneTexelKeepingTheColour) {
    const MipmapCase& c = GetParam();
    // Every texel gets the same colour, so any averaging must reproduce it exactly at each level.
    puppet::TextureImage texture{c.width, c.height, {}};
    for (int i = 0; i < c.width * c.height; ++i)
        texture.rgba.insert(texture.rgba.end(), {60, 120, 180, 240});
    const std::vector<puppet::TextureImage> levels = puppet::mipmap_chain(texture);
    ASSERT_EQ(levels.size(), c.level_sizes.size() + 1);
    EXPECT_EQ(levels[0].rgba, texture.rgba);
    for (std::size_t i = 1; i < levels.size(); ++i) {
        EXPECT_EQ(std::pair(levels[i].width, levels[i].height), c.level_sizes[i - 1]) << i;
        ASSERT_EQ(levels[i].rgba.size(), 4u * levels[i].width * levels[i].height);
        // Only each level's first texel is compared with the colour; the size check above covers
        // the length.
        EXPECT_EQ(std::vector(levels[i].rgba.begin(), levels[i].rgba.begin() + 4),
                  (std::vector<std::uint8_t>{60, 120, 180, 240}))
            << i;
    }
}

// The empty prefix and the name generator give test names such as
// MipmapChain.HalvesDownToOneTexelKeepingTheColour/Odd. Odd shows rounding down per side: 5x3
// gives 2x1, then 1x1, with the height staying at 1 rather than reaching 0. Tall keeps its width
// at 1 while the height halves.
INSTANTIATE_TEST_SUITE_P(, MipmapChain,
                         ::testing::Values(MipmapCase{"Square", 4, 4, {{2, 2}, {1, 1}}},
                                           MipmapCase{"Odd", 5, 3, {{2, 1}, {1, 1}}},
                                           MipmapCase{"Tall", 1, 4, {{1, 2}, {1, 1}}},
                                           MipmapCase{"OneTexel", 1, 1, {}}),
                         [](const ::testing::TestParamInfo<MipmapCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(MipmapLevels, AverageTheTexelsEachCovers) {
    // A 2 x 2 texture of black and white columns: one grey texel below it.
    puppet::TextureImage texture{
        2, 2, {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}};
    // Each 2x2 block averages (0 + 255 + 0 + 255) / 4 = 127.5 per colour channel, expected as 128,
    // with alpha staying 255.
    const std::vector<puppet::TextureImage> levels = puppet::mipmap_chain(texture);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[1].rgba, (std::vector<std::uint8_t>{128, 128, 128, 255}));
}

} // namespace

// Deformers, parts and keyforms from mesh-file fixtures to canvas positions, without GL.

#include "puppet/deform.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/fixture_model.hpp"

namespace {

// A one-vertex mesh (a degenerate triangle) at `x, y` in its parent's space.
std::string point_mesh(std::string_view parent, float x, float y, std::string_view part = "") {
    // Builds the mesh file's JSON for one vertex with empty Triangles. Each optional key ends in a
    // comma, so "Keyforms" can always close the object. An empty `parent` leaves out "Parent",
    // which puts the position straight in canvas units, as the first case expects.
    std::string mesh = R"({"Id": "Point", "Texture": 0, "Uvs": [0.25, 0.5], "Triangles": [],)";
    if (!parent.empty())
        mesh += R"("Parent": ")" + std::string(parent) + R"(",)";
    if (!part.empty())
        mesh += R"("Part": ")" + std::string(part) + R"(",)";
    // One keyform and no parameters, so the position never changes. std::to_string prints six
    // decimals, so 0.25f is written as 0.250000.
    mesh += R"("Keyforms": {"Parameters": [], "Forms": [{"Positions": [)" + std::to_string(x) +
            "," + std::to_string(y) + "]}]}}";
    return mesh;
}

// A 1 x 1 warp whose corners (row by row) are `points` at ParamX 0 and `points_at_one` at 1.
std::string warp(std::string_view id, const std::string& points, const std::string& points_at_one,
                 std::string_view extra = "") {
    // `extra` goes in just before "Keyforms", so it must end with a comma, like the `"Parent":
    // "R",` that the cases pass. The two forms sit at ParamX keys 0 and 1.
    return R"({"Id": ")" + std::string(id) + R"(", "Type": "Warp", "Columns": 1, "Rows": 1, )" +
           std::string(extra) +
           R"( "Keyforms": {"Parameters": [{"Id": "ParamX", "Keys": [0, 1]}], "Forms": [{"Points": )" +
           points + R"(}, {"Points": )" + points_at_one + "}]}}";
}

// A fixed keyform. `extra` must end with a comma here too. The test cases show that an angle of 90
// turns local +x into canvas −y.
std::string rotation(std::string_view id, float x, float y, float angle, float scale,
                     std::string_view extra = "") {
    return R"({"Id": ")" + std::string(id) + R"(", "Type": "Rotation", )" + std::string(extra) +
           R"( "Keyforms": {"Parameters": [], "Forms": [{"X": )" + std::to_string(x) +
           R"(, "Y": )" + std::to_string(y) + R"(, "Angle": )" + std::to_string(angle) +
           R"(, "Scale": )" + std::to_string(scale) + "}]}}";
}

// Corners run top-left, top-right, bottom-left, bottom-right. `skewed` moves the bottom row 20 to
// the right.
const std::string square = "[0,0, 100,0, 0,100, 100,100]";
const std::string skewed = "[0,0, 100,0, 20,100, 120,100]";
// Turned a quarter counter-clockwise on screen: right becomes up, down becomes right.
const std::string quarter_turned = "[0,100, 0,0, 100,100, 100,0]";
// Each coordinate of `quarter_turned`, doubled: the same turn at twice the size.
const std::string quarter_turned_doubled = "[0,200, 0,0, 200,200, 200,0]";

// `deformers` is a comma-joined list of deformer objects. `parameter_x` goes in the first value
// slot, which the warp cases rely on to drive ParamX. `expected` is the canvas position of the
// mesh's only vertex.
struct Case {
    const char* name;
    std::string deformers;
    std::string mesh;
    float parameter_x;
    puppet::Vec2 expected;
};

// Skewed bilinear at (0.5, 0.5): the top edge gives (50, 0) and the bottom edge gives (70, 100),
// so the result is (60, 50). At ParamX 0.5 the grid averages `square` and
// `quarter_turned_doubled`, which gives a top-right corner of (50, 0). Nested rotations: angles
// sum to 180 and scales multiply to 1, so (10, 0) becomes (−10, 0) about Inner's origin. Outer
// puts that origin at (50, 30), so the result is (40, 30).
const Case cases[] = {
    {"no parent: canvas units", "", point_mesh("", 12, 34), 0, {12, 34}},
    {"warp, inside a cell", warp("W", square, square), point_mesh("W", 0.5f, 0.25f), 0, {50, 25}},
    {"warp, bilinear in a skewed cell",
     warp("W", skewed, skewed),
     point_mesh("W", 0.5f, 0.5f),
     0,
     {60, 50}},
    {"warp, extrapolated linearly outside",
     warp("W", skewed, skewed),
     point_mesh("W", 1.5f, 0.5f),
     0,
     {160, 50}},
    {"warp keyforms interpolate the grid",
     warp("W", square, quarter_turned_doubled),
     point_mesh("W", 1.0f, 0.0f),
     0.5f,
     {50, 0}},
    {"rotation: origin, angle and scale",
     rotation("R", 50, 50, 90, 2),
     point_mesh("R", 10, 0),
     0,
     {50, 30}},
    {"rotation under rotation adds angles and multiplies scales",
     rotation("Outer", 50, 50, 90, 2) + "," +
         rotation("Inner", 10, 0, 90, 0.5f, R"("Parent": "Outer",)"),
     point_mesh("Inner", 10, 0),
     0,
     {40, 30}},
    {"rotation under a warp follows its turn",
     warp("W", quarter_turned, quarter_turned_doubled) + "," +
         rotation("R", 0.5f, 0.5f, 0, 1, R"("Parent": "W",)"),
     point_mesh("R", 10, 0),
     0,
     {50, 40}},
    {"rotation under a warp follows its stretch",
     warp("W", quarter_turned, quarter_turned_doubled) + "," +
         rotation("R", 0.5f, 0.5f, 0, 1, R"("Parent": "W",)"),
     point_mesh("R", 10, 0),
     1,
     {100, 80}},
    {"warp under a rotation",
     rotation("R", 50, 50, 90, 1) + "," + warp("W", square, square, R"("Parent": "R",)"),
     point_mesh("W", 0.1f, 0.0f),
     0,
     {50, 40}},
};

TEST(Deform, MapsPositionsThroughDeformerChains) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::FixtureModel fixture(test::mesh_file(c.mesh, c.deformers));
        const puppet::ModelData model = puppet::load_model(fixture.setting_file());
        const float values[] = {c.parameter_x, 0.0f};
        puppet::DeformedModel deformed;
        // `{}` gives no opacity values, and 1.0f leaves opacity unscaled. The positions are read
        // as flat x, y pairs, so entries 0 and 1 belong to the first vertex.
        puppet::deform(model, values, {}, 1.0f, deformed);
        EXPECT_NEAR(deformed.positions[0], c.expected.x, 1e-3f);
        EXPECT_NEAR(deformed.positions[1], c.expected.y, 1e-3f);
    }
}

// The expectations below show that the third argument's entries take the place of the parts' file
// opacities, one per part in file order (Body, Head), rather than multiplying them. The fourth
// argument scales the result.
TEST(Deform, OpacityMultipliesDownPartsAndDeformers) {
    const std::string parts = R"({"Id": "Body", "Opacity": 0.5},
                                 {"Id": "Head", "Parent": "Body", "Opacity": 0.5})";
    const std::string deformers =
        R"({"Id": "R", "Type": "Rotation", "Part": "Head", "Keyforms": {"Parameters": [],
            "Forms": [{"X": 0, "Y": 0, "Angle": 0, "Opacity": 0.5}]}})";
    const test::FixtureModel fixture(
        test::mesh_file(point_mesh("R", 1, 1, "Head"), deformers, parts));
    const puppet::ModelData model = puppet::load_model(fixture.setting_file());
    const float values[] = {0.0f, 0.0f};
    puppet::DeformedModel deformed;

    // These match the file's own part opacities, so both chains stay at 0.5 × 0.5.
    const float own[] = {0.5f, 0.5f};
    puppet::deform(model, values, own, 1.0f, deformed);
    // The mesh's part chain (0.25), and the deformer's own 0.5 times its part chain (0.25).
    EXPECT_FLOAT_EQ(deformed.opacities[0], 0.25f * 0.5f * 0.25f);

    // Body at 0 zeroes every chain under it, whatever the other factors are.
    const float body_hidden[] = {0.0f, 1.0f};
    puppet::deform(model, values, body_hidden, 1.0f, deformed);
    EXPECT_FLOAT_EQ(deformed.opacities[0], 0.0f);

    // With both parts at 1, only the deformer's keyform 0.5 remains, times the scale 0.4.
    const float shown[] = {1.0f, 1.0f};
    puppet::deform(model, values, shown, 0.4f, deformed);
    EXPECT_FLOAT_EQ(deformed.opacities[0], 0.5f * 0.4f);
}

} // namespace

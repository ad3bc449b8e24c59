/*
 * Tests that the artwork reader parses SVG path data, reads SVG and OpenRaster layers and guides,
 * paints premultiplied pixels, and reports errors with the file and the place. Each test builds
 * its document in memory: SVG text wrapped by svg(), or zip entries that the OraArtwork fixture
 * writes into its own folder. The document goes through Artwork::parse or Artwork::load. The test
 * then checks what comes back from layers, canvas, outline, paint, bounds or blend, or the prefix
 * of the ArtError message. Pixels are read as rows then columns, with the channels in RGBA order.
 */
#include "artwork.hpp"
#include "ora_writer.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>
#include <zip.h>

namespace {

using art::ArtError;
using art::Artwork;
using art::Pt;

// ---------------------------------------------------------------------------------------------
// Path data

struct PathCase {
    // Shown by SCOPED_TRACE, so a failure says which case it was.
    const char* name;
    const char* data;
    std::vector<std::vector<Pt>> ends; // per subpath: its first and last point
    Pt probe;                          // a point on the flattened line...
    std::size_t probe_subpath;         // ...of this subpath
};

// Whether the flattened line passes within a small distance of p.
bool passes_near(const art::Polyline& line, Pt p) {
    // Projects p onto each segment, with t clamped to the segment's ends. The 1e-12 floor lets a
    // repeated point (a segment of zero length) be measured from its start instead of dividing by
    // zero. For example, with the segment (0, 0) to (10, 0) and p = (5, 0.03), t is 0.5 and the
    // distance is 0.03, which is under 0.05.
    for (std::size_t i = 1; i < line.size(); ++i) {
        const Pt a = line[i - 1], d = line[i] - a;
        const double t = std::clamp((p - a).dot(d) / std::max(d.dot(d), 1e-12), 0.0, 1.0);
        if (cv::norm(a + d * t - p) < 0.05)
            return true;
    }
    // A polyline of fewer than two points has no segment, so it never passes near.
    return false;
}

TEST(PathData, ReadsEveryCommandItTakes) {
    // Worked ends: "M0 0H10V5h-3v2" visits (10, 0), (10, 5), (7, 5) and then (7, 7). For T, the
    // control (5, 10) is mirrored about (10, 0) to (15, -10), so the middle is 0.25*10 + 0.5*15 +
    // 0.25*20 = 15 across and 0.5*(-10) = -5 down. In the small arc, radius 1 cannot span a chord
    // of 10, so it is grown to 5, and sweep 1 puts the probe at y = -5.
    const PathCase cases[] = {
        {"closed absolute lines", "M 0 0 L 10 0 L 10 10 Z", {{{0, 0}, {0, 0}}}, {10, 10}, 0},
        {"relative moves go on as relative lines",
         "m 5 5 10 0 0 10 z",
         {{{5, 5}, {5, 5}}},
         {15, 15},
         0},
        {"horizontal and vertical", "M0 0H10V5h-3v2", {{{0, 0}, {7, 7}}}, {10, 5}, 0},
        // The second curve's first handle mirrors (10, 10) about (10, 0): its middle is at -7.5.
        {"smooth cubic mirrors the handle",
         "M0 0 C0 10 10 10 10 0 S20 -10 20 0",
         {{{0, 0}, {20, 0}}},
         {15, -7.5},
         0},
        {"smooth quadratic mirrors the control",
         "M0 0 Q5 10 10 0 T20 0",
         {{{0, 0}, {20, 0}}},
         {15, -5},
         0},
        {"numbers run together", "M1.5.5L-2-3", {{{1.5, 0.5}, {-2, -3}}}, {-2, -3}, 0},
        {"after Z, drawing goes on from the start",
         "M0 0 L10 0 Z l 0 5",
         {{{0, 0}, {0, 0}}, {{0, 0}, {0, 5}}},
         {0, 5},
         1},
        {"an arc, its sweep taking the lower half",
         "M0 0 A 5 5 0 0 0 10 0",
         {{{0, 0}, {10, 0}}},
         {5, 5},
         0},
        {"an arc too small to reach is grown to",
         "M0 0 a 1 1 0 0 1 10 0",
         {{{0, 0}, {10, 0}}},
         {5, -5},
         0},
        {"a second move starts a new line",
         "M0 0 L1 0 M5 5 L6 5",
         {{{0, 0}, {1, 0}}, {{5, 5}, {6, 5}}},
         {6, 5},
         1},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = art::parse_path_data(c.data, "test");
        // An ASSERT returns from the whole test, so a wrong subpath count skips the cases after
        // it.
        ASSERT_EQ(lines.size(), c.ends.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NEAR(cv::norm(lines[i].front() - c.ends[i][0]), 0, 1e-9);
            EXPECT_NEAR(cv::norm(lines[i].back() - c.ends[i][1]), 0, 1e-9);
        }
        // The endpoints alone cannot tell a curve from a straight line, so a point from the middle
        // is checked too.
        EXPECT_TRUE(passes_near(lines[c.probe_subpath], c.probe));
    }
}

TEST(PathData, RejectsWhatItCannotRead) {
    // Z takes no arguments, so numbers that follow it belong to no command and must be refused.
    const std::pair<const char*, const char*> cases[] = {
        {"a missing coordinate", "M0 0 L 5"},
        {"no move first", "L 5 5"},
        {"an unknown command", "M0 0 X 4"},
        {"numbers after Z", "M0 0 L 1 1 Z 4 4"},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW((void)art::parse_path_data(data, "test"), ArtError);
    }
}

// ---------------------------------------------------------------------------------------------
// Documents

std::string svg(const std::string& body) {
    return R"svg(<?xml version="1.0"?>
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10" fill-rule="evenodd">
)svg" + body +
           "\n</svg>\n";
}

TEST(Artwork, LayersAreTheTopLevelGroupsInOrderButNotHiddenOnes) {
    // The gradient sits in defs and not in a g, so it is no layer. Guides is hidden, so it is no
    // layer, but its path is still read as a guide.
    const Artwork a = Artwork::parse(svg(R"svg(
  <defs><linearGradient id="g" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#000"/></linearGradient></defs>
  <g id="Back"><rect width="2" height="2"/></g>
  <g id="Guides" display="none"><path id="line" d="M0 0 L4 2"/></g>
  <g id="Front"><circle cx="5" cy="5" r="1" fill="url(#g)"/></g>)svg"),
                                     "a.svg");
    EXPECT_EQ(a.layers(), (std::vector<std::string>{"Back", "Front"}));
    EXPECT_EQ(a.canvas(), cv::Size2d(10, 10));
    const auto guide = a.outline("line");
    ASSERT_EQ(guide.size(), 1u);
    EXPECT_EQ(guide[0].back(), Pt(4, 2));
}

TEST(Artwork, LayersAreNamedAsTheEditorShowsThem) {
    // Inkscape names a layer by its label and gives it an id of its own; a group may have neither
    // an id nor a label that differs. Character references are the characters they stand for.
    const Artwork a = Artwork::parse(svg(R"svg(
  <g id="layer1" inkscape:label="Face" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape">
    <rect width="4" height="4" rx="1"/></g>
  <g style="display:none"><rect width="4" height="4"/></g>
  <g inkscape:label="Caf&#233;" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape">
    <path d="M2 2 a 2 2 0 1 0 4 0 a 2 2 0 1 0 -4 0"/></g>)svg"),
                                     "a.svg");
    // The label wins over the id, the group hidden through style is left out, and &#233; arrives
    // decoded.
    EXPECT_EQ(a.layers(), (std::vector<std::string>{"Face", "Caf\u00e9"}));
    // The two arcs make a circle of radius 2 centred on (4, 2). Row 2, column 4 is the pixel from
    // (4, 2) to (5, 3), which is inside it.
    EXPECT_NEAR(a.paint("Caf\u00e9", {0, 0}, 1, {10, 10}).at<cv::Vec4f>(2, 4)[3], 1, 0.02);
}

TEST(Artwork, NamesTheFileAndLineOfAProblem) {
    const std::pair<const char*, std::string> cases[] = {
        {"an unclosed element", "<g id=\"L\">\n<g></g>"},
        {"a bad character reference", "<g id=\"L\">\n<title>&#xZZ;</title></g>"},
        {"two layers of one name", "<g id=\"L\"/>\n<g id=\"M\" inkscape:label=\"L\"/>"},
        {"an unreadable transform", "<g id=\"L\">\n<rect transform=\"spin(3)\"/></g>"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        try {
            (void)Artwork::parse(svg(body), "art/bad.svg");
            ADD_FAILURE() << "no error";
        } catch (const ArtError& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with("art/bad.svg:4") ||
                        message.starts_with("art/bad.svg:5"))
                << message;
        }
    }
    // Well-formed XML whose root is not svg is still refused.
    EXPECT_THROW((void)Artwork::parse("<html/>", "page.html"), ArtError);
}

TEST(Artwork, GuidesAreShapesInCanvasUnits) {
    // The viewBox starts at x = 100, so guides come out relative to it, with the group's transform
    // applied. For example, (100, 0) is translated to (101, 2) and then becomes (1, 2) on the
    // canvas, and (104, 2) becomes (5, 4).
    const Artwork a = Artwork::parse(R"svg(<svg xmlns="http://www.w3.org/2000/svg"
  viewBox="100 0 10 10"><g id="Guides" display="none" transform="translate(1 2)">
  <line id="line" x1="100" y1="0" x2="104" y2="2"/><g id="not-a-shape"/></g></svg>)svg",
                                     "a.svg");
    EXPECT_TRUE(a.layers().empty());
    EXPECT_EQ(a.outline("line"), (std::vector<art::Polyline>{{{1, 2}, {5, 4}}}));
    // Only shapes are guides: a group with an id is an error, like an id that is missing.
    EXPECT_THROW((void)a.outline("not-a-shape"), ArtError);
    EXPECT_THROW((void)a.outline("nowhere"), ArtError);
}

// ---------------------------------------------------------------------------------------------
// Painting, at one pixel per canvas unit over the 10 x 10 canvas

cv::Vec4f pixel(const Artwork& a, const std::string& layer, int x, int y) {
    // Paints the whole canvas at one pixel per unit, so pixel (x, y) covers the unit square at (x,
    // y). at takes the row first.
    const cv::Mat image = a.paint(layer, {0, 0}, 1, {10, 10});
    return image.at<cv::Vec4f>(y, x);
}

// Compares each channel apart, so a failure names the channel.
void expect_pixel(cv::Vec4f got, cv::Vec4f want, float tolerance = 0.02f) {
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(got[i], want[i], tolerance) << "channel " << i;
}

TEST(Painting, PremultipliesColourByCoverageAndOpacity) {
    const Artwork a = Artwork::parse(
        svg(R"svg(<g id="L"><rect x="2" y="2" width="6" height="6" fill="#ff0000" fill-opacity="0.5"/></g>)svg"),
        "a.svg");
    // Full coverage at fill-opacity 0.5 gives alpha 0.5, and red premultiplied by it is 0.5.
    expect_pixel(pixel(a, "L", 5, 5), {0.5f, 0, 0, 0.5f});
    expect_pixel(pixel(a, "L", 0, 0), {0, 0, 0, 0});
}

TEST(Painting, GroupOpacityAppliesToTheGroupAsAWhole) {
    // Two overlapping opaque squares in a half-transparent group: the overlap is half covered,
    // not three quarters.
    const Artwork a = Artwork::parse(svg(R"svg(<g id="L"><g opacity="0.5">
  <rect x="0" y="0" width="6" height="6" fill="#000"/>
  <rect x="3" y="3" width="6" height="6" fill="#000"/></g></g>)svg"),
                                     "a.svg");
    EXPECT_NEAR(pixel(a, "L", 4, 4)[3], 0.5f, 0.02f);
}

TEST(Painting, ClipsUsesAndGradients) {
    const Artwork a = Artwork::parse(svg(R"svg(
  <g id="Clipped">
    <clipPath id="c"><circle cx="5" cy="5" r="3"/></clipPath>
    <rect width="10" height="10" fill="#fff" clip-path="url(#c)"/>
  </g>
  <g id="Mirrored">
    <path id="half" d="M0 0 H3 V10 H0 Z" fill="#fff"/>
    <use href="#half" transform="matrix(-1 0 0 1 10 0)"/>
  </g>
  <g id="Ramp">
    <linearGradient id="g" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="10" y2="0">
      <stop offset="0" stop-color="#000"/><stop offset="100%" stop-color="#fff"/>
    </linearGradient>
    <rect width="10" height="10" fill="url(#g)"/>
  </g>)svg"),
                                     "a.svg");
    EXPECT_NEAR(pixel(a, "Clipped", 5, 5)[3], 1, 0.02);
    EXPECT_NEAR(pixel(a, "Clipped", 0, 0)[3], 0, 0.02);
    // matrix(-1 0 0 1 10 0) maps x to 10 - x, so the copy covers 7 to 10. Pixel 8 is in it, and
    // pixel 5 is in neither half.
    EXPECT_NEAR(pixel(a, "Mirrored", 8, 5)[3], 1, 0.02);
    EXPECT_NEAR(pixel(a, "Mirrored", 5, 5)[3], 0, 0.02);
    EXPECT_NEAR(pixel(a, "Ramp", 7, 5)[0], 0.75, 0.02); // the centre of pixel 7 is at x = 7.5
}

TEST(Painting, StrokesAreAsWideAsSaid) {
    const Artwork a = Artwork::parse(
        svg(R"svg(<g id="L"><path d="M1 5 H9" fill="none" stroke="#fff" stroke-width="4"/></g>)svg"),
        "a.svg");
    EXPECT_NEAR(pixel(a, "L", 5, 6)[3], 1, 0.02); // 1.5 from the middle
    EXPECT_NEAR(pixel(a, "L", 5, 8)[3], 0, 0.02); // 3.5 from it
    const cv::Rect2d bounds = a.bounds("L");      // the stroke's edges at 3 and 7, and a unit more
    EXPECT_NEAR(bounds.y, 2, 1e-9);
    EXPECT_NEAR(bounds.height, 6, 1e-9);
}

TEST(Painting, BlurSpreadsPaintAndItsBounds) {
    const Artwork a = Artwork::parse(
        svg(R"svg(<defs><filter id="f" filterUnits="userSpaceOnUse" x="0" y="0" width="10" height="10">
  <feGaussianBlur stdDeviation="1"/></filter></defs>
  <g id="L"><rect x="4" y="0" width="2" height="10" fill="#fff" filter="url(#f)"/></g>)svg"),
        "a.svg");
    // The rect spans x from 4 to 6. Blur with a deviation of 1 pulls paint out of its edge pixel 4
    // and into pixel 2, two units away.
    const float inside = pixel(a, "L", 4, 5)[3], outside = pixel(a, "L", 2, 5)[3];
    EXPECT_LT(inside, 0.9f);
    EXPECT_GT(outside, 0.01f);
    // The bounds grow left past the rect's edge at 4, but are clipped at the canvas edge at 0.
    EXPECT_LE(a.bounds("L").x, 2);
    EXPECT_GE(a.bounds("L").x, 0);
}

// ---------------------------------------------------------------------------------------------
// OpenRaster, written here with libzip and OpenCV

using art::testing::Entries;
using art::testing::png;

// A w x h PNG of one colour, blue, green, red and alpha.
std::string plain(int w, int h, cv::Scalar bgra) {
    // OpenCV keeps channels as BGRA, so kRed below is (0, 0, 255, 255).
    return png(cv::Mat(h, w, CV_8UC4, bgra));
}

const cv::Scalar kOpaqueBlack(0, 0, 0, 255), kRed(0, 0, 255, 255), kBlue(255, 0, 0, 255);

// Each test writes its files in a folder of its own.
class OraArtwork : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep folders apart across test runs going side by side and
        // across tests within one run.
        folder_ = std::filesystem::temp_directory_path() /
                  ("kelvaro-ora-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // A zip of these entries, after the stored "mimetype" that OpenRaster begins with.
    [[nodiscard]] std::filesystem::path write(const Entries& entries) const {
        const std::filesystem::path file = folder_ / "art.ora";
        art::testing::write_ora(file, entries);
        return file;
    }

    // The entries are taken by value, so stack.xml is added to a copy.
    [[nodiscard]] Artwork load(const std::string& stack, Entries entries) const {
        entries.emplace_back("stack.xml", stack);
        return Artwork::load(write(entries));
    }

    std::filesystem::path folder_;
};

TEST_F(OraArtwork, LayersAreTheRootStacksChildrenThatShowBackToFront) {
    // stack.xml lists the topmost layer first, and layers() goes back to front, so the order is
    // reversed. Sketch and Guides are hidden and left out, and the Hair stack counts once.
    const Artwork a = load(R"(<?xml version="1.0" encoding="UTF-8"?>
<image version="0.0.5" w="16" h="12"><stack>
  <layer name="Front" src="data/1.png" visibility="visible"/>
  <layer name="Sketch" src="data/2.png" visibility="hidden"/>
  <stack name="Hair"><layer name="Tips" src="data/1.png"/><layer name="Roots" src="data/1.png"/></stack>
  <stack name="Guides" visibility="hidden"><layer name="head-pivot" src="data/1.png"/></stack>
  <layer name="Back" src="data/1.png"/>
</stack></image>)",
                           {{"data/1.png", plain(2, 2, kRed)}, {"data/2.png", plain(2, 2, kRed)}});
    EXPECT_EQ(a.layers(), (std::vector<std::string>{"Back", "Hair", "Front"}));
    EXPECT_EQ(a.canvas(), cv::Size2d(16, 12));
    EXPECT_EQ(a.outline("head-pivot").size(), 1u);
}

TEST_F(OraArtwork, ReadsPngsOfEveryDepthAndColourType) {
    const struct {
        const char* name;
        cv::Mat image;
        cv::Vec4f want; // premultiplied RGBA
    } cases[] = {
        {"8-bit gray", cv::Mat(2, 2, CV_8UC1, cv::Scalar(51)), {0.2f, 0.2f, 0.2f, 1}},
        {"8-bit RGB", cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 51, 255)), {1, 0.2f, 0, 1}},
        {"8-bit RGBA", cv::Mat(2, 2, CV_8UC4, cv::Scalar(0, 255, 255, 51)), {0.2f, 0.2f, 0, 0.2f}},
        {"16-bit gray", cv::Mat(2, 2, CV_16UC1, cv::Scalar(16384)), {0.25f, 0.25f, 0.25f, 1}},
        {"16-bit RGBA",
         cv::Mat(2, 2, CV_16UC4, cv::Scalar(0, 0, 65535, 32768)),
         {0.5f, 0, 0, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Artwork a =
            load(R"(<image w="2" h="2"><stack><layer name="L" src="l.png"/></stack></image>)",
                 {{"l.png", png(c.image)}});
        // Pixel (1, 1) is read so the image's edges play no part.
        expect_pixel(a.paint("L", {0, 0}, 1, {2, 2}).at<cv::Vec4f>(1, 1), c.want, 0.005f);
    }
}

TEST_F(OraArtwork, PaintsAtTheLayersPlaceOpacityAndAnyScale) {
    // Half-transparent red at half opacity, 4 x 4 at (6, 2); and two columns of red with one of
    // green between them that is fully transparent, at x = 4: it must not tint what is averaged
    // with it.
    const Artwork a = load(R"(<image w="16" h="16"><stack>
  <layer name="Square" src="square.png" x="6" y="2" opacity="0.5"/>
  <layer name="Edge" src="edge.png" x="4" y="0"/>
</stack></image>)",
                           {{"square.png", plain(4, 4, {0, 0, 255, 128})},
                            {"edge.png", png(cv::Mat_<cv::Vec4b>({2, 3}, {{0, 0, 255, 255},
                                                                          {0, 255, 0, 0},
                                                                          {0, 0, 255, 255},
                                                                          {0, 0, 255, 255},
                                                                          {0, 255, 0, 0},
                                                                          {0, 0, 255, 255}}))}});
    // The PNG's alpha of 128 is 128/255, or 0.502, times the layer opacity 0.5. This is written as
    // 0.25 * 128 / 127.5.
    const float quarter = 0.25f * 128 / 127.5f; // 128 of 255, at half opacity
    // In each case, the canvas corner plus the pixel over the scale gives the region a pixel
    // covers. From (0.5, 0) at scale 1, pixel 5 covers x from 5.5 to 6.5, half of it in the square
    // that starts at 6. At scale 2 from (4, 0), pixel (5, 5) covers 6.5 to 7 and 2.5 to 3, inside
    // the square.
    const struct {
        const char* name;
        const char* layer;
        Pt corner;
        double scale;
        cv::Point at;
        cv::Vec4f want;
    } cases[] = {
        {"inside, one to one", "Square", {0, 0}, 1, {7, 3}, {quarter, 0, 0, quarter}},
        {"just left of it", "Square", {0, 0}, 1, {5, 3}, {0, 0, 0, 0}},
        {"from another corner", "Square", {5, 1}, 1, {1, 1}, {quarter, 0, 0, quarter}},
        {"from another corner, just outside", "Square", {5, 1}, 1, {0, 1}, {0, 0, 0, 0}},
        {"half a pixel along, half of a pixel",
         "Square",
         {0.5, 0},
         1,
         {5, 3},
         cv::Vec4f(quarter, 0, 0, quarter) / 2},
        {"a quarter of the size, all of a pixel",
         "Square",
         {6, 2},
         0.25,
         {0, 0},
         {quarter, 0, 0, quarter}},
        // The pixel covers x from 3 to 7 and y from 0 to 4: an eighth of it is the square.
        {"a quarter of the size, an eighth of a pixel",
         "Square",
         {3, 0},
         0.25,
         {0, 0},
         cv::Vec4f(quarter, 0, 0, quarter) / 8},
        {"twice the size, inside", "Square", {4, 0}, 2, {5, 5}, {quarter, 0, 0, quarter}},
        {"half the size, red averaged with nothing",
         "Edge",
         {0, 0},
         0.5,
         {2, 0},
         {0.5f, 0, 0, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat image = a.paint(c.layer, c.corner, c.scale, {8, 8});
        // Every source must hand back premultiplied RGBA floats, whatever the PNG held.
        ASSERT_EQ(image.type(), CV_32FC4);
        expect_pixel(image.at<cv::Vec4f>(c.at), c.want, 0.005f);
    }
}

TEST_F(OraArtwork, AGroupIsOneLayerOfItsChildrenThatShow) {
    // In a half-transparent group: two overlapping black squares, the second at half opacity;
    // red multiplying blue, which makes black; and a white veil, hidden, over everything.
    const Artwork a = load(R"(<image w="16" h="16"><stack><stack name="Group" opacity="0.5">
  <layer name="Veil" src="white.png" visibility="hidden"/>
  <layer name="Red" src="red.png" x="12" composite-op="svg:multiply"/>
  <layer name="Blue" src="blue.png" x="12"/>
  <layer name="B" src="black.png" x="3" y="3" opacity="0.5"/>
  <layer name="A" src="black.png"/>
</stack></stack></image>)",
                           {{"white.png", plain(16, 16, {255, 255, 255, 255})},
                            {"red.png", plain(4, 4, kRed)},
                            {"blue.png", plain(4, 4, kBlue)},
                            {"black.png", plain(6, 6, kOpaqueBlack)}});
    // The group is one layer: none of its children are listed.
    EXPECT_EQ(a.layers(), std::vector<std::string>{"Group"});
    const cv::Mat image = a.paint("Group", {0, 0}, 1, {16, 16});
    const struct {
        const char* name;
        cv::Point at;
        cv::Vec4f want;
    } cases[] = {
        {"the opacity is the group's, over the overlap as a whole", {4, 4}, {0, 0, 0, 0.5f}},
        {"a child's own opacity", {7, 7}, {0, 0, 0, 0.25f}},
        {"multiplied", {13, 1}, {0, 0, 0, 0.5f}},
        {"the hidden child leaves the rest empty", {10, 12}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_pixel(image.at<cv::Vec4f>(c.at), c.want, 0.005f);
    }
}

TEST_F(OraArtwork, BlendComesFromTheCompositingOperator) {
    const std::pair<const char*, art::Blend> cases[] = {
        {"svg:src-over", art::Blend::normal},  {"svg:multiply", art::Blend::multiply},
        {"svg:screen", art::Blend::additive},  {"svg:plus", art::Blend::additive},
        {"svg:lighten", art::Blend::additive}, {"svg:color-dodge", art::Blend::additive},
        {"svg:overlay", art::Blend::normal},
    };
    std::string stack = R"(<image w="4" h="4"><stack>)";
    // Each layer is named after its operator, so the checks below can look it up by that name.
    for (const auto& [op, _] : cases)
        stack += std::string(R"(<layer src="l.png" name=")") + op + R"(" composite-op=")" + op +
                 R"("/>)";
    const Artwork a = load(stack + "<layer name=\"none\" src=\"l.png\"/></stack></image>",
                           {{"l.png", plain(2, 2, kRed)}});
    for (const auto& [op, blend] : cases)
        EXPECT_EQ(a.blend(op), blend) << op;
    // A layer with no composite-op is normal.
    EXPECT_EQ(a.blend("none"), art::Blend::normal);
}

// Distance from p to the segment ab.
double distance_to(Pt p, Pt a, Pt b) {
    // Projects p onto the segment with t clamped to [0, 1], so points past an end measure to that
    // end.
    const Pt d = b - a;
    const double t = std::clamp((p - a).dot(d) / d.dot(d), 0.0, 1.0);
    return cv::norm(a + d * t - p);
}

using Segment = std::pair<Pt, Pt>;

// A round brush's stroke along segments as a painting program leaves it, in red: each pixel as
// opaque as the stroke covers it, by 8 x 8 samples. Pixel (0, 0)'s corner is at `origin`.
cv::Mat stroke(cv::Size size, Pt origin, const std::vector<Segment>& segments, double width) {
    // Sample i sits at the centre of cell (i % 8, i / 8) in an 8 x 8 grid within the pixel. The
    // alpha is the share of samples within half the width of any segment. For example, 32 of 64
    // gives 128.
    cv::Mat bgra(size, CV_8UC4, cv::Scalar::all(0));
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            int inside = 0;
            for (int i = 0; i < 64; ++i) {
                // origin moves pixel coordinates onto the canvas, so a PNG placed at the layer's x
                // and y matches the line drawn in canvas units.
                const Pt p = origin + Pt(x + (i % 8 + 0.5) / 8, y + (i / 8 + 0.5) / 8);
                inside += std::any_of(segments.begin(), segments.end(), [&](const Segment& s) {
                    return distance_to(p, s.first, s.second) <= width / 2;
                });
            }
            bgra.at<cv::Vec4b>(y, x) = {0, 0, 255, uchar(std::lround(inside * 255.0 / 64))};
        }
    return bgra;
}

TEST_F(OraArtwork, GuidesAreLinesAndPointsDrawnInAHiddenStack) {
    // Lines from (20, 30) to (100, 50) of three widths, and a cross centred on (60.3, 70.6), each
    // in a layer placed away from the origin.
    const Pt from(20, 30), to(100, 50), centre(60.3, 70.6);
    // Each line PNG is 96 x 48 at (10, 20), covering the canvas from 10 to 106 across and 20 to 68
    // down, around the line from (20, 30) to (100, 50).
    const auto line = [&](double width) {
        return png(stroke({96, 48}, {10, 20}, {{from, to}}, width));
    };
    // head-pivot is hidden yet still read, because it sits in the Guides stack. Face reuses
    // line.png, but being outside Guides it is no guide.
    const Artwork a = load(R"(<image w="128" h="96"><stack>
  <stack name="Guides" visibility="hidden">
    <layer name="thin" src="thin.png" x="10" y="20"/>
    <layer name="mouth-top" src="line.png" x="10" y="20"/>
    <layer name="wide" src="wide.png" x="10" y="20"/>
    <layer name="head-pivot" src="cross.png" x="50" y="60" visibility="hidden"/>
    <layer name="blank" src="blank.png"/>
  </stack>
  <layer name="Face" src="line.png"/>
</stack></image>)",
                           {{"thin.png", line(1)},
                            {"line.png", line(2.5)},
                            {"wide.png", line(4)},
                            {"cross.png", png(stroke({20, 20}, {50, 60},
                                                     {{centre - Pt(4, 0), centre + Pt(4, 0)},
                                                      {centre - Pt(0, 4), centre + Pt(0, 4)}},
                                                     1.5))},
                            {"blank.png", plain(4, 4, cv::Scalar::all(0))}});
    EXPECT_EQ(a.layers(), std::vector<std::string>{"Face"});

    for (const char* id : {"thin", "mouth-top", "wide"}) {
        SCOPED_TRACE(id);
        const auto guide = a.outline(id);
        ASSERT_EQ(guide.size(), 1u);
        const art::Polyline& points = guide[0];
        // The line runs 80 units across, and more than 60 points are required. Each must lie
        // within half a unit of the true line, in order of x, with the ends within a unit of the
        // line's own.
        ASSERT_GT(points.size(), 60u);
        for (std::size_t i = 0; i < points.size(); ++i)
            EXPECT_LT(distance_to(points[i], from, to), 0.5) << "point " << i << " " << points[i];
        EXPECT_TRUE(
            std::is_sorted(points.begin(), points.end(), [](Pt p, Pt q) { return p.x < q.x; }));
        EXPECT_LT(cv::norm(points.front() - from), 1) << points.front();
        EXPECT_LT(cv::norm(points.back() - to), 1) << points.back();
    }

    const auto pivot = a.outline("head-pivot");
    ASSERT_EQ(pivot.size(), 1u);
    // A cross comes back as one point, near where its arms meet.
    ASSERT_EQ(pivot[0].size(), 1u);
    EXPECT_LT(cv::norm(pivot[0].front() - centre), 0.5);

    // blank is fully transparent and draws no guide, nowhere does not exist, and Face is a layer
    // outside Guides.
    for (const char* missing : {"blank", "nowhere", "Face"}) {
        SCOPED_TRACE(missing);
        try {
            (void)a.outline(missing);
            ADD_FAILURE() << "no error";
        } catch (const ArtError& e) {
            EXPECT_NE(std::string(e.what()).find("art.ora"), std::string::npos) << e.what();
        }
    }
}

TEST_F(OraArtwork, NamesTheFileAndLayerOfAProblem) {
    const std::string one_layer = R"(<image w="4" h="4"><stack>
  <layer name="Face" src="data/face.png"/></stack></image>)";
    const struct {
        const char* name;
        Entries entries; // stack.xml among them
        const char* says;
    } cases[] = {
        {"no stack.xml", {{"data/face.png", plain(2, 2, kRed)}}, "no stack.xml"},
        {"stack.xml that does not parse",
         {{"stack.xml", "<image w=\"4\" h=\"4\">\n<stack>\n<layer name=\"Face\">\n</stack>"}},
         "stack.xml:4: "},
        {"a layer's PNG missing", {{"stack.xml", one_layer}}, "layer \"Face\": "},
        {"a layer's PNG unreadable",
         {{"stack.xml", one_layer}, {"data/face.png", "not a PNG"}},
         "layer \"Face\": cannot decode data/face.png"},
        {"a PNG unreadable in a group",
         {{"stack.xml", R"(<image w="4" h="4"><stack><stack name="Hair">
  <layer name="Tips" src="tips.png"/></stack></stack></image>)"},
          {"tips.png", "\x89PNG\r\n\x1a\n"}},
         "layer \"Tips\": cannot decode tips.png"},
        {"a layer's opacity no number",
         {{"stack.xml", R"(<image w="4" h="4"><stack>
  <layer name="Face" src="data/face.png" opacity="half"/></stack></image>)"},
          {"data/face.png", plain(2, 2, kRed)}},
         "layer \"Face\": opacity"},
        {"two layers of one name",
         {{"stack.xml", R"(<image w="4" h="4"><stack><layer name="Face" src="data/face.png"/>
  <stack name="Face"/></stack></image>)"},
          {"data/face.png", plain(2, 2, kRed)}},
         "\"Face\""},
        {"no size", {{"stack.xml", "<image><stack/></image>"}}, "stack.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path file = write(c.entries);
        try {
            (void)Artwork::load(file);
            ADD_FAILURE() << "no error";
        } catch (const ArtError& e) {
            const std::string message = e.what();
            // Every message starts with the path as given, then ": ", before the detail checked
            // next.
            EXPECT_TRUE(message.starts_with(file.string() + ": ")) << message;
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
    }

    // A file that is not a zip at all is reported with its name too.
    const std::filesystem::path text = folder_ / "text.ora";
    std::ofstream(text) << "not a zip";
    try {
        (void)Artwork::load(text);
        ADD_FAILURE() << "no error";
    } catch (const ArtError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(text.string() + ": ")) << e.what();
    }
}

} // namespace

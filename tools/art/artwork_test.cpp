#include "artwork.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using art::ArtError;
using art::Artwork;
using art::Pt;

// ---------------------------------------------------------------------------------------------
// Path data

struct PathCase {
    const char* name;
    const char* data;
    std::vector<std::vector<Pt>> ends; // per subpath: its first and last point
    Pt probe;                          // a point on the flattened line...
    std::size_t probe_subpath;         // ...of this subpath
};

// Whether the flattened line passes within a small distance of p.
bool passes_near(const art::Polyline& line, Pt p) {
    for (std::size_t i = 1; i < line.size(); ++i) {
        const Pt a = line[i - 1], d = line[i] - a;
        const double t = std::clamp((p - a).dot(d) / std::max(d.dot(d), 1e-12), 0.0, 1.0);
        if (cv::norm(a + d * t - p) < 0.05)
            return true;
    }
    return false;
}

TEST(PathData, ReadsEveryCommandItTakes) {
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
        ASSERT_EQ(lines.size(), c.ends.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NEAR(cv::norm(lines[i].front() - c.ends[i][0]), 0, 1e-9);
            EXPECT_NEAR(cv::norm(lines[i].back() - c.ends[i][1]), 0, 1e-9);
        }
        EXPECT_TRUE(passes_near(lines[c.probe_subpath], c.probe));
    }
}

TEST(PathData, RejectsWhatItCannotRead) {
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
    EXPECT_EQ(a.layers(), (std::vector<std::string>{"Face", "Caf\u00e9"}));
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
    EXPECT_THROW((void)Artwork::parse("<html/>", "page.html"), ArtError);
}

TEST(Artwork, GuidesAreShapesInCanvasUnits) {
    const Artwork a = Artwork::parse(R"svg(<svg xmlns="http://www.w3.org/2000/svg"
  viewBox="100 0 10 10"><g id="Guides" display="none" transform="translate(1 2)">
  <line id="line" x1="100" y1="0" x2="104" y2="2"/><g id="not-a-shape"/></g></svg>)svg",
                                     "a.svg");
    EXPECT_TRUE(a.layers().empty());
    EXPECT_EQ(a.outline("line"), (std::vector<art::Polyline>{{{1, 2}, {5, 4}}}));
    EXPECT_THROW((void)a.outline("not-a-shape"), ArtError);
    EXPECT_THROW((void)a.outline("nowhere"), ArtError);
}

// ---------------------------------------------------------------------------------------------
// Painting, at one pixel per canvas unit over the 10 x 10 canvas

cv::Vec4f pixel(const Artwork& a, const std::string& layer, int x, int y) {
    const cv::Mat image = a.paint(layer, {0, 0}, 1, {10, 10});
    return image.at<cv::Vec4f>(y, x);
}

void expect_pixel(cv::Vec4f got, cv::Vec4f want, float tolerance = 0.02f) {
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(got[i], want[i], tolerance) << "channel " << i;
}

TEST(Painting, PremultipliesColourByCoverageAndOpacity) {
    const Artwork a = Artwork::parse(
        svg(R"svg(<g id="L"><rect x="2" y="2" width="6" height="6" fill="#ff0000" fill-opacity="0.5"/></g>)svg"),
        "a.svg");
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
    const float inside = pixel(a, "L", 4, 5)[3], outside = pixel(a, "L", 2, 5)[3];
    EXPECT_LT(inside, 0.9f);
    EXPECT_GT(outside, 0.01f);
    EXPECT_LE(a.bounds("L").x, 2);
    EXPECT_GE(a.bounds("L").x, 0);
}

} // namespace

// Characters made in the test from small layered files, rigged by the convention and drawn by the
// real renderer: each loads, blinks, opens its mouth and turns its head; broken art is refused
// with a message that says where.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "artwork.hpp"
#include "character_files.hpp"
#include "ora_writer.hpp"
#include "puppet/gl_handles.hpp"
#include "puppet/lapp_model.hpp"
#include "puppet/model_data.hpp"
#include "render/frame_capture.hpp"
#include "support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;

// A face on a 400 x 400 canvas: the layers every case has, and what a case adds.
std::string face_svg(const std::string& extra_layers, const std::string& guides = "") {
    // The extra layers follow MouthInside, so in SVG drawing order they paint over the face; the
    // Guides group is added only when guides are given, and is hidden so it never shows in the
    // art.
    return R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 400 400">
  <g id="Body"><rect x="90" y="300" width="220" height="100" rx="30" fill="#4a6fa5"/></g>
  <g id="Face"><circle cx="200" cy="190" r="110" fill="#f3d2b8"/></g>
  <g id="EyeWhiteL"><ellipse cx="245" cy="175" rx="26" ry="17" fill="#fff"/></g>
  <g id="IrisL"><circle cx="245" cy="177" r="12" fill="#2a5d8f"/></g>
  <g id="EyeWhiteR"><ellipse cx="155" cy="175" rx="26" ry="17" fill="#fff"/></g>
  <g id="IrisR"><circle cx="155" cy="177" r="12" fill="#2a5d8f"/></g>
  <g id="MouthInside"><ellipse cx="200" cy="245" rx="32" ry="16" fill="#6b2323"/></g>
)svg" + extra_layers +
           (guides.empty() ? "" : "<g id=\"Guides\" display=\"none\">" + guides + "</g>") +
           "</svg>\n";
}

// The same art as an OpenRaster file, as a painting program would export it: each layer painted
// into a PNG of the whole canvas, and the guides, if any, as thin lines and small crosses in a
// hidden Guides stack.
std::filesystem::path as_ora(const std::string& svg, const fs::path& folder,
                             const std::vector<std::pair<std::string, art::Polyline>>& guides) {
    // The SVG is parsed once so that each of its layers can be painted separately into a
    // full-canvas PNG below.
    const art::Artwork vector = art::Artwork::parse(svg, "character.svg");
    art::testing::Entries entries;
    // OpenRaster lists the topmost layer first, so the hidden Guides stack goes in before any
    // painted layer and ends up on top.
    std::string stack = "<image w=\"400\" h=\"400\"><stack>";
    if (!guides.empty()) {
        stack += "<stack name=\"Guides\" visibility=\"hidden\">";
        for (const auto& [name, line] : guides) {
            // Each guide gets its own fully transparent 400 x 400 BGRA canvas, so its PNG holds
            // only the mark.
            cv::Mat mark(400, 400, CV_8UC4, cv::Scalar::all(0));
            std::vector<cv::Point> points;
            for (art::Pt p : line)
                points.emplace_back(int(std::lround(p.x)), int(std::lround(p.y)));
            // A one-point guide becomes two crossing diagonal strokes; for head-pivot at (200,
            // 300) they run from (196, 296) to (204, 304) and from (196, 304) to (204, 296).
            if (points.size() == 1) // a point, marked with a small cross
                for (cv::Point d : {cv::Point(4, 4), cv::Point(4, -4)})
                    cv::line(mark, points[0] - d, points[0] + d, {0, 0, 0, 255}, 2, cv::LINE_AA);
            else
                cv::polylines(mark, points, false, {0, 0, 0, 255}, 2, cv::LINE_AA);
            // The PNG is named after the guide, and that name is how the reader knows which guide
            // the mark is.
            entries.emplace_back("data/" + name + ".png", art::testing::png(mark));
            stack += "<layer name=\"" + name + "\" src=\"data/" + name + ".png\"/>";
        }
        stack += "</stack>";
    }
    const auto& layers = vector.layers();
    // Walking the layers in reverse lists the last-parsed layer first, matching the top-first
    // order of the stack.
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) { // the top one first
        // The layer is painted at offset zero and scale one onto the whole canvas, so every PNG is
        // the same size and needs no offsets in the stack.
        const cv::Mat premultiplied = vector.paint(*layer, {0, 0}, 1, {400, 400});
        std::vector<cv::Mat> rgba;
        cv::split(premultiplied, rgba);
        cv::Mat straight, bgra;
        for (int c = 0; c < 3; ++c)
            cv::divide(rgba[c], cv::max(rgba[3], 1e-6f), rgba[c]);
        // OpenCV keeps colour as BGR, so the channels are put back in that order before encoding.
        cv::merge(std::vector<cv::Mat>{rgba[2], rgba[1], rgba[0], rgba[3]}, straight);
        // Values in 0..1 become 0..255, saturating at the ends.
        straight.convertTo(bgra, CV_8UC4, 255);
        entries.emplace_back("data/" + *layer + ".png", art::testing::png(bgra));
        stack += "<layer name=\"" + *layer + "\" src=\"data/" + *layer + ".png\"/>";
    }
    // The closing tags end the outer stack and the image, which were opened when the string began.
    entries.emplace_back("stack.xml", stack + "</stack></image>");
    const fs::path file = folder / "character.ora";
    // The returned path is what the tests hand to Artwork::load.
    art::testing::write_ora(file, entries);
    return file;
}

// Draws the model with these parameters set and the rest as the model's first frame has them.
cv::Mat draw(puppet::LAppModel& model, const std::map<std::string, double>& values) {
    constexpr int size = kelvaro::frame_size;
    for (const auto& [id, value] : values)
        model.SetParameterValue(id, value, 1.0);
    // The zero time step brings the values just set into the frame without advancing the model's
    // clock.
    model.Update(0.0);
    puppet::clearBuffer();
    model.Draw();
    cv::Mat rgb(size, size, CV_8UC3);
    // With an alignment of 1, each row OpenGL writes is exactly size * 3 bytes, matching the Mat's
    // packed rows. Under the default of 4, any width that is not a multiple of 4 would skew the
    // image row by row.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // The pixels arrive in RGB order, not OpenCV's BGR; this is harmless because change treats all
    // three channels alike.
    glReadPixels(0, 0, size, size, GL_RGB, GL_UNSIGNED_BYTE, rgb.data);
    // OpenGL's rows run from the bottom up, so the frame is flipped to put row 0 at the top, as
    // canvas coordinates have it.
    cv::flip(rgb, rgb, 0);
    return rgb;
}

// How much a region of the frame (in canvas units of the 400 x 400 art) changes between two frames.
double change(const cv::Mat& a, const cv::Mat& b, cv::Rect2d canvas_region) {
    // With a frame of 800 pixels the scale would be 2, and the left-eye region {215, 155, 60, 40}
    // would become x 430, y 310, width 120, height 80, each truncated to whole pixels.
    const double scale = kelvaro::frame_size / 400.0;
    const cv::Rect region(
        cv::Point(int(canvas_region.x * scale), int(canvas_region.y * scale)),
        cv::Size(int(canvas_region.width * scale), int(canvas_region.height * scale)));
    cv::Mat diff;
    // The region has to lie inside the frame; otherwise OpenCV rejects the sub-matrix.
    cv::absdiff(a(region), b(region), diff);
    const cv::Scalar mean = cv::mean(diff);
    // This is the mean absolute difference per channel, on a 0..255 scale, averaged over the three
    // channels.
    return (mean[0] + mean[1] + mean[2]) / 3;
}

struct CharacterCase {
    const char* name;
    std::string art;                   // SVG
    // Each expected string only has to be the start of some warning given, and further warnings do
    // not fail the case.
    std::vector<std::string> warnings; // each must be among those given
    bool as_ora = false;               // given as OpenRaster, painted from the SVG
    // Guides are in canvas units; a guide of a single point is drawn as a cross, anything longer
    // as a line.
    std::vector<std::pair<std::string, art::Polyline>> ora_guides = {};
};

// Each entry becomes one instance of the parameterised test below, and kCharacters[1] is used
// again by the later tests.
const CharacterCase kCharacters[] = {
    {"the fewest layers, no guides",
     face_svg(""),
     {"no guide head-pivot", "no guide eyeL-upper", "no guide mouth-top"}},
    {"accessories follow what they overlap",
     face_svg(R"svg(<g id="Glasses"><circle cx="245" cy="175" r="32" fill="none" stroke="#222"
       stroke-width="5"/><circle cx="155" cy="175" r="32" fill="none" stroke="#222"
       stroke-width="5"/></g>
  <g id="Bow"><path d="M170 70 L200 90 L230 70 L230 110 L200 90 L170 110 Z" fill="#d33"/></g>
  <g id="HairFront"><path d="M95 150 Q200 40 305 150 Q250 110 200 120 Q150 110 95 150 Z"
       fill="#5a3a22"/></g>
  <g id="Badge"><circle cx="260" cy="350" r="12" fill="#fc0"/></g>)svg"),
     {"the layer Glasses is not one the convention names: it follows the head",
      "the layer Badge is not one the convention names: it follows the body"}},
    {"guides as drawn",
     face_svg("", R"svg(<circle id="head-pivot" cx="200" cy="300" r="3"/>
  <circle id="face-centre" cx="200" cy="200" r="3"/>
  <path id="mouth-top" d="M168 240 Q200 236 232 240"/>
  <path id="mouth-bottom" d="M168 240 Q200 270 232 240"/>)svg"),
     {}},
    {"OpenRaster, the fewest layers", face_svg(""), {"no guide eyeL-upper"}, true},
    {"OpenRaster with guides and an accessory",
     face_svg(R"svg(<g id="Hat"><path d="M110 110 Q200 20 290 110 Z" fill="#3a7"/></g>)svg"),
     {"the layer Hat is not one the convention names: it follows the head"},
     true,
     {{"head-pivot", {{200, 300}}}, {"mouth-top", {{168, 240}, {200, 237}, {232, 240}}}}},
};

class RiggedCharacter : public ::testing::TestWithParam<CharacterCase> {};

TEST_P(RiggedCharacter, LoadsBlinksTalksAndTurns) {
    const CharacterCase& c = GetParam();
    const test::TemporaryFolder folder("rigged");
    std::vector<std::string> warnings;
    // The file name passed to parse is the one that parse errors quote, as the last test expects.
    const art::Artwork artwork =
        c.as_ora ? art::Artwork::load(as_ora(c.art, folder.path(), c.ora_guides))
                 : art::Artwork::parse(c.art, "character.svg");
    // The empty rig file leaves every choice to the convention; warnings collects what the rigging
    // had to decide for itself.
    const rig::CharacterSummary made =
        rig::write_character(artwork, {}, folder.path(), "Character", warnings);
    for (const std::string& expected : c.warnings)
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                [&](const std::string& w) { return w.starts_with(expected); }))
            << "no warning " << expected;

    puppet::LAppModel model;
    model.LoadModelJson(made.setting_file);
    model.Resize(kelvaro::frame_size, kelvaro::frame_size);
    // Each pair of frames differs in only the parameters under test. turned repeats shut's mouth
    // value so that only ParamAngleX separates them.
    const cv::Mat rest = draw(model, {{"ParamEyeLOpen", 1}, {"ParamEyeROpen", 1}});
    const cv::Mat blink = draw(model, {{"ParamEyeLOpen", 0}, {"ParamEyeROpen", 0}});
    const cv::Mat open = draw(model, {{"ParamMouthOpenY", 1}});
    const cv::Mat shut = draw(model, {{"ParamMouthOpenY", 0}});
    const cv::Mat turned = draw(model, {{"ParamMouthOpenY", 0}, {"ParamAngleX", 30}});
    // The region spans x 215..275 and y 155..195, which covers EyeWhiteL at 245 ± 26 by 175 ± 17;
    // the right-eye region does the same for x 155.
    EXPECT_GT(change(rest, blink, {215, 155, 60, 40}), 20) << "the left eye does not close";
    EXPECT_GT(change(rest, blink, {125, 155, 60, 40}), 20) << "the right eye does not close";
    // The mouth region spans x 150..250 and y 225..265 and encloses MouthInside, so closing the
    // eyes has to leave it almost untouched.
    EXPECT_LT(change(rest, blink, {150, 225, 100, 40}), 1) << "a blink moves the mouth";
    EXPECT_GT(change(open, shut, {160, 225, 80, 40}), 20) << "the mouth does not open";
    // The head region is exactly the face circle's box, 90..310 by 80..300, while the body region
    // is the bottom strip of the body, y 370..400, which has to stay put while the head turns.
    EXPECT_GT(change(shut, turned, {90, 80, 220, 220}), 5) << "the head does not turn";
    EXPECT_LT(change(shut, turned, {90, 370, 220, 30}), 1) << "the body turns with the head";
}

// Test names may hold only letters, digits and underscores, so every other character becomes an
// underscore: "the fewest layers, no guides" becomes "the_fewest_layers__no_guides".
INSTANTIATE_TEST_SUITE_P(Convention, RiggedCharacter, ::testing::ValuesIn(kCharacters),
                         [](const auto& param_info) {
                             std::string name = param_info.param.name;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) { return !std::isalnum((unsigned char)ch); }, '_');
                             return name;
                         });

// The deformer each art mesh of a rigged model hangs from, by mesh id.
std::map<std::string, std::string> parents(const rig::CharacterSummary& made) {
    const puppet::ModelData data = puppet::load_model(made.setting_file);
    std::map<std::string, std::string> out;
    for (const puppet::ArtMesh& mesh : data.meshes)
        out[mesh.id] = mesh.parent ? data.deformers.at(*mesh.parent).id : "";
    return out;
}

TEST(RiggedCharacter, AccessoriesFollowTheHeadOrTheBodyUnlessTheRigFileSays) {
    const test::TemporaryFolder folder("accessories");
    const art::Artwork artwork = art::Artwork::parse(kCharacters[1].art, "character.svg");
    std::vector<std::string> warnings;
    // With no rig file, each accessory is hung by what it overlaps: Glasses and Bow go with the
    // face turn, Badge with the body.
    auto by_overlap = parents(rig::write_character(artwork, {}, folder.path(), "C", warnings));
    EXPECT_EQ(by_overlap["Glasses"], "FaceTurn");
    EXPECT_EQ(by_overlap["Bow"], "FaceTurn");
    EXPECT_EQ(by_overlap["HairFront"], "HairFrontSway");
    EXPECT_EQ(by_overlap["Badge"], "BodyWarp");

    // The temporary stream closes at the end of the statement, so the file is complete before
    // read_rig_file opens it.
    std::ofstream(folder.path() / "c.rig.json")
        << R"({"layers": {"Badge": "head", "Bow": "HairFront", "Spare": "body"}, "sway": 0})";
    const rig::RigFile rig_file = rig::read_rig_file(folder.path() / "c.rig.json");
    warnings.clear();
    const rig::CharacterSummary made =
        rig::write_character(artwork, rig_file, folder.path(), "C", warnings);
    auto as_told = parents(made);
    EXPECT_EQ(as_told["Badge"], "FaceTurn");
    EXPECT_EQ(as_told["Bow"], "HairFrontSway");
    // This warning must match in full, not just at its start.
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
        return w == "the rig file names a layer Spare that the art does not have";
    }));

    // With no sway, the hair stays put whatever its physics says.
    puppet::LAppModel model;
    model.LoadModelJson(made.setting_file);
    model.Resize(kelvaro::frame_size, kelvaro::frame_size);
    const cv::Mat still = draw(model, {{"ParamHairFront", 0}});
    const cv::Mat swung = draw(model, {{"ParamHairFront", 1}});
    // The region 90..310 by 40..180 covers the front hair; with sway at 0, swinging ParamHairFront
    // must change it by less than 0.01.
    EXPECT_LT(change(still, swung, {90, 40, 220, 140}), 0.01);
}

TEST(RigFile, ProblemsNameTheFileAndWhere) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\n  \"sway\": 1,\n  oops\n}", "c.rig.json:3:3: not valid JSON"},
        {R"({"pivots": {"nose-tip": [1, 2]}})", "c.rig.json: /pivots/nose-tip: not a pivot"},
        {R"({"pivots": {"head-pivot": [1]}})", "c.rig.json: /pivots/head-pivot: expected [x, y]"},
        {R"({"depths": {"HairTop": 0.1}})", "c.rig.json: /depths/HairTop: not a hair group"},
        {R"({"sway": "lots"})", "c.rig.json: /sway: expected a number"},
        {R"({"colour": {}})", "c.rig.json: /colour: not a member of a rig file"},
    };
    const test::TemporaryFolder folder("rig-file");
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // Each case overwrites the same file, and the temporary stream is closed before the read
        // that follows.
        std::ofstream(folder.path() / "c.rig.json") << text;
        try {
            (void)rig::read_rig_file(folder.path() / "c.rig.json");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // Matching with find allows the message to carry more text around the expected part.
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
    std::ofstream(folder.path() / "c.rig.json") << R"({"layers": {"Badge": "Elbow"}})";
    std::vector<std::string> warnings;
    // Only a throw somewhere in this call is required; it may come from reading the unknown target
    // Elbow or from rigging with it.
    EXPECT_THROW(
        (void)rig::write_character(art::Artwork::parse(kCharacters[1].art, "character.svg"),
                                   rig::read_rig_file(folder.path() / "c.rig.json"), folder.path(),
                                   "C", warnings),
        std::runtime_error);
}

TEST(RiggedCharacter, ArtThatCannotBeRiggedIsRefusedSayingWhere) {
    {
        const test::TemporaryFolder folder("broken-ora");
        const fs::path file = folder.path() / "character.ora";
        // The stack names face.png, but the archive holds nothing but stack.xml.
        art::testing::write_ora(
            file, {{"stack.xml", R"(<image w="9" h="9"><stack><layer name="Face" src="face.png"/>
                   </stack></image>)"}});
        try {
            (void)art::Artwork::load(file).bounds("Face");
            ADD_FAILURE() << "no error";
        } catch (const art::ArtError& e) {
            const std::string message = e.what();
            // The message has to begin with the archive's path and name the layer in quotes.
            EXPECT_TRUE(message.starts_with(file.string())) << message;
            EXPECT_NE(message.find("layer \"Face\""), std::string::npos) << message;
        }
    }
    const std::pair<std::string, std::string> cases[] = {
        {"<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 9 9\">\n<g id=\"Face\">\n</svg>",
         "character.svg:3:"},
        {R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 9 9">
  <g id="Eyes"><circle cx="4" cy="4" r="2"/></g></svg>)svg",
         "the art has no Face layer"},
    };
    for (const auto& [art, expected] : cases) {
        SCOPED_TRACE(expected);
        const test::TemporaryFolder folder("broken");
        std::vector<std::string> warnings;
        try {
            (void)rig::write_character(art::Artwork::parse(art, "character.svg"), {}, folder.path(),
                                       "C", warnings);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(expected)) << e.what();
        }
    }
}

} // namespace

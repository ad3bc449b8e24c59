#pragma once
// Small models written to a temporary folder, so that each test states the model it draws.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace test {

// A 2 x 1 texture: a red pixel at u = 0.25 and a blue one at u = 0.75 (both v = 0.5).
inline cv::Mat red_blue_texture() {
    cv::Mat bgra(1, 2, CV_8UC4);
    bgra.at<cv::Vec4b>(0, 0) = {0, 0, 255, 255};
    bgra.at<cv::Vec4b>(0, 1) = {255, 0, 0, 255};
    return bgra;
}

// An axis-aligned rectangle as the Positions of a four-vertex mesh.
inline std::string rect_positions(float left, float top, float right, float bottom) {
    std::ostringstream out;
    out << '[' << left << ',' << top << ',' << right << ',' << top << ',' << right << ',' << bottom
        << ',' << left << ',' << bottom << ']';
    return out.str();
}

// A quad sampling one texel everywhere, moving from `at_zero` to `at_one` as `parameter` goes
// from 0 to 1. Each rectangle is the text of a Positions array.
// `extra` holds more members for the mesh (ending in a comma), `form_extra` for both forms.
inline std::string quad_mesh(std::string_view id, float u, std::string_view parameter,
                             const std::string& at_zero, const std::string& at_one,
                             int draw_order_zero = 500, int draw_order_one = 500,
                             std::string_view extra = "", std::string_view form_extra = "") {
    std::ostringstream out;
    out << R"({"Id": ")" << id << R"(", )" << extra << R"( "Texture": 0, "Uvs": [)";
    for (int i = 0; i < 4; ++i)
        out << (i ? "," : "") << u << ",0.5";
    out << R"(], "Triangles": [0,1,2, 0,2,3], "Keyforms": {"Parameters": [{"Id": ")" << parameter
        << R"(", "Keys": [0, 1]}], "Forms": [{"Positions": )" << at_zero << R"(, "DrawOrder": )"
        << draw_order_zero << form_extra << R"(}, {"Positions": )" << at_one << R"(, "DrawOrder": )"
        << draw_order_one << form_extra << "}]}}";
    return out.str();
}

// A mesh file with a 100 x 100 canvas, ParamX and ParamY (0 / 0 / 1), and the given meshes,
// deformers and parts (each the inside of its JSON array).
inline std::string mesh_file(std::string_view meshes, std::string_view deformers = "",
                             std::string_view parts = "") {
    return std::string(R"({"Type": "Kelvaro Mesh", "Version": 1,
 "Canvas": {"Width": 100, "Height": 100},
 "Parameters": [{"Id": "ParamX", "Minimum": 0, "Default": 0, "Maximum": 1},
                {"Id": "ParamY", "Minimum": 0, "Default": 0, "Maximum": 1}],
 "Parts": [)") +
           std::string(parts) + R"(], "Deformers": [)" + std::string(deformers) +
           R"(], "ArtMeshes": [)" + std::string(meshes) + "]}";
}

inline constexpr std::string_view default_setting_file = R"({"Version": 3,
 "FileReferences": {"Moc": "fixture.mesh.json", "Textures": ["fixture.png"]},
 "Groups": [{"Target": "Parameter", "Name": "LipSync", "Ids": ["ParamX"]}]})";

// Writes the files into a fresh folder and removes it again.
class FixtureModel {
  public:
    explicit FixtureModel(std::string_view mesh_json,
                          std::string_view setting_json = default_setting_file,
                          const cv::Mat& texture = red_blue_texture())
        : directory_(std::filesystem::temp_directory_path() /
                     ("kelvaro-fixture-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directories(directory_);
        write("fixture.model3.json", setting_json);
        write("fixture.mesh.json", mesh_json);
        cv::imwrite((directory_ / "fixture.png").string(), texture);
    }
    ~FixtureModel() { std::filesystem::remove_all(directory_); }
    FixtureModel(const FixtureModel&) = delete;
    FixtureModel& operator=(const FixtureModel&) = delete;

    [[nodiscard]] std::filesystem::path setting_file() const {
        return directory_ / "fixture.model3.json";
    }
    void write(const std::string& name, std::string_view contents) const {
        std::ofstream(directory_ / name, std::ios::binary) << contents;
    }

  private:
    std::filesystem::path directory_;
};

} // namespace test

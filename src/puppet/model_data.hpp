#pragma once
// A loaded model: what the setting file and the mesh file describe, and the per-frame maths on it.
// No GL here. A ModelData never changes after loading; everything that moves lives in a Pose.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "puppet/keyforms.hpp"
#include "puppet/model_error.hpp"

namespace puppet {

struct Parameter {
    std::string id;
    float minimum;
    float default_value;
    float maximum;

    // The value a frame is drawn with: clamped into range, NaN as the default.
    [[nodiscard]] float drawn(double value) const;
};

// A node of the part tree. Its opacity multiplies down to every part, deformer and mesh under it.
struct Part {
    std::string id;
    std::optional<std::size_t> parent; // index into ModelData::parts
    float opacity = 1.0f;              // the part's own opacity when nothing animates it
};

struct MeshForm {
    std::vector<float> positions; // x, y per vertex, canvas units
    float opacity = 1.0f;
    float draw_order = 500.0f;
};

struct ArtMesh {
    std::string id;
    std::size_t texture;
    std::vector<float> uvs; // u, v per vertex
    std::vector<std::uint32_t> triangles;
    KeyformGrid keyforms;
    std::vector<MeshForm> forms;
    std::size_t first_vertex; // where this mesh's vertices start in a Pose's flat buffer

    [[nodiscard]] std::size_t vertex_count() const { return uvs.size() / 2; }
};

struct ModelData {
    float canvas_width;
    float canvas_height;
    std::vector<Parameter> parameters;
    std::vector<Part> parts;
    std::vector<ArtMesh> meshes;
    std::vector<std::filesystem::path> textures;            // absolute or relative to the cwd
    std::map<std::string, std::vector<std::string>> groups; // e.g. "LipSync" -> parameter ids
    std::size_t vertex_count = 0;                           // of all meshes together

    [[nodiscard]] std::optional<std::size_t> parameter_index(std::string_view id) const;
    [[nodiscard]] std::optional<std::size_t> part_index(std::string_view id) const;
};

// Loads a setting file (*.model3.json) and the mesh file it names. Throws ModelError.
[[nodiscard]] ModelData load_model(const std::filesystem::path& setting_file);

// The deformed model for one frame: every mesh's vertices in one flat buffer, in mesh order.
struct Pose {
    std::vector<float> positions; // x, y per vertex
    std::vector<float> opacities; // per mesh
    std::vector<int> draw_orders; // per mesh
};

// Shapes the model for the given drawn parameter values (one per parameter, already clamped).
void deform(const ModelData& model, std::span<const float> values, Pose& pose);

// Mesh indices from back to front: ascending draw order, ties in file order.
[[nodiscard]] std::vector<std::size_t> drawing_order(const Pose& pose);

// A texture decoded from PNG into premultiplied RGBA, rows from the top.
struct TextureImage {
    int width;
    int height;
    std::vector<std::uint8_t> rgba;
};
[[nodiscard]] TextureImage load_texture(const std::filesystem::path& png);

} // namespace puppet

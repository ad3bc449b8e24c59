#pragma once
// A loaded model: what the setting file and the mesh file describe, and the per-frame maths on it.
// No GL here. A ModelData never changes after loading; what moves lives in ModelFrame and
// DeformedModel.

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

enum class BlendMode { normal, additive, multiply };

struct Colour {
    float r, g, b;

    friend bool operator==(const Colour&, const Colour&) = default;
};

struct MeshForm {
    std::vector<float> positions; // x, y per vertex, in the parent deformer's space
    float opacity = 1.0f;
    float draw_order = 500.0f;
    Colour multiply{1.0f, 1.0f, 1.0f}; // the texture's colour times this
    Colour screen{0.0f, 0.0f, 0.0f};   // then screened with this
};

struct ArtMesh {
    std::string id{};
    std::size_t texture{};
    std::vector<float> uvs{}; // u, v per vertex
    std::vector<std::uint32_t> triangles{};
    std::optional<std::size_t> parent{}; // deformer; none: positions are canvas units
    std::optional<std::size_t> part{};
    BlendMode blend = BlendMode::normal;
    bool double_sided = true; // false: triangles facing away (clockwise on screen) are culled
    std::vector<std::size_t> masks{}; // meshes whose coverage clips this one
    bool invert_mask = false;         // draw only outside the masks instead
    KeyformGrid keyforms{};
    std::vector<MeshForm> forms{};
    std::size_t first_vertex{}; // where its vertices start in DeformedModel::positions

    [[nodiscard]] std::size_t vertex_count() const { return uvs.size() / 2; }
};

// A grid of control points. Its children's positions are normalised grid coordinates (0..1 across
// the grid), mapped bilinearly within a cell and extrapolated linearly outside the grid.
struct WarpForm {
    std::vector<float> points; // x, y per control point, row by row, in the parent's space
    float opacity = 1.0f;
};

// A rotation and scale about an origin. Its children's positions are local units around it.
struct RotationForm {
    float x, y;  // the origin, in the parent's space
    float angle; // degrees, counter-clockwise on screen
    float scale = 1.0f;
    float opacity = 1.0f;
};

struct Deformer {
    enum class Kind { warp, rotation };

    std::string id{};
    Kind kind{};
    std::optional<std::size_t> parent{}; // an earlier deformer
    std::optional<std::size_t> part{};
    KeyformGrid keyforms{};
    std::size_t columns = 0, rows = 0;          // warp: cells across and down
    std::vector<WarpForm> warp_forms{};         // warp: one per keyform
    std::vector<RotationForm> rotation_forms{}; // rotation: one per keyform
    // Rotation under a warp: how much the warp stretches at the origin with every parameter at
    // its default. Children keep their size there, and grow or shrink as the warp does.
    float rest_warp_scale = 1.0f;
};

// Fade times in seconds. An empty one leaves the choice to the next level: a curve's own fade
// comes first, then the motion's, then the setting file entry's, then default_fade_seconds.
struct FadeTimes {
    std::optional<float> in;
    std::optional<float> out;
};

inline constexpr float default_fade_seconds = 1.0f;

// One motion of a setting file group (FileReferences.Motions), e.g. of "Idle".
struct MotionEntry {
    std::filesystem::path file; // absolute, or relative to the working folder
    FadeTimes fades;
};

struct ExpressionReference {
    std::string name;
    std::filesystem::path file;
};

struct ModelData {
    float canvas_width;
    float canvas_height;
    std::vector<Parameter> parameters;
    std::vector<Part> parts;         // parents before children
    std::vector<Deformer> deformers; // parents before children
    std::vector<ArtMesh> meshes;
    std::vector<std::filesystem::path> textures;            // absolute or relative to the cwd
    std::map<std::string, std::vector<std::string>> groups; // e.g. "LipSync" -> parameter ids
    std::map<std::string, std::vector<MotionEntry>> motion_groups; // e.g. "Idle"
    std::vector<ExpressionReference> expressions;
    std::optional<std::filesystem::path> physics;
    std::optional<std::filesystem::path> pose;
    std::size_t vertex_count = 0; // of all meshes together

    [[nodiscard]] std::optional<std::size_t> parameter_index(std::string_view id) const;
    [[nodiscard]] std::optional<std::size_t> part_index(std::string_view id) const;
    [[nodiscard]] std::optional<std::size_t> deformer_index(std::string_view id) const;
    [[nodiscard]] std::optional<std::size_t> mesh_index(std::string_view id) const;
};

// Loads a setting file (*.model3.json) and the mesh file it names. Throws ModelError.
[[nodiscard]] ModelData load_model(const std::filesystem::path& setting_file);

// A texture decoded from PNG into premultiplied RGBA, rows from the top.
struct TextureImage {
    int width;
    int height;
    std::vector<std::uint8_t> rgba;
};
[[nodiscard]] TextureImage load_texture(const std::filesystem::path& png);

// The texture's mipmap chain: the texture itself, then levels of half the size before (rounded
// down, at least 1), down to 1 x 1, each texel the average of those it covers. Made here rather
// than by glGenerateMipmap, which a software rasteriser does by compiling and running a blit
// shader: a tenth of a second at start-up for what averaging does in milliseconds.
[[nodiscard]] std::vector<TextureImage> mipmap_chain(TextureImage texture);

// Every texture of the model, decoded, each with its mipmap chain, in the model's order.
[[nodiscard]] std::vector<std::vector<TextureImage>> load_textures(const ModelData& model);

} // namespace puppet

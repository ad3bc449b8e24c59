#pragma once
// Turns layered vector art and a rig into a model: a texture atlas, meshes fitted to each layer's
// paint, deformers and keyforms, written as Kelvaro's mesh file (docs/mesh-format.md).
//
// Every position the rig gives is in canvas units "at rest": where the point would be if every
// deformer above it stood at its resting form. The builder turns those into each object's local
// coordinates (a warp's normalised grid, a rotation's local units), so a rig never deals with them.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "artwork.hpp"

namespace gen {

using JsonWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Numbers with at most `decimals` decimal places and no trailing zeros, as every generated file
// writes them.
void write_number(JsonWriter& w, double v, int decimals);

using Pt = cv::Point2d;
using Pose = std::map<std::string, double>; // parameter id -> value

struct Parameter {
    std::string id;
    double minimum, default_value, maximum;
};

// A parameter that shapes an object, and the values at which its forms are taken.
struct Axis {
    std::string parameter;
    std::vector<double> keys;
};

struct Part {
    std::string id, parent;
};

// Where a rotation deformer stands in one pose.
struct Turn {
    Pt origin;        // at rest, canvas units
    double angle = 0; // degrees, counter-clockwise on screen
    double scale = 1;
};

struct Deformer {
    enum class Kind { warp, rotation };
    Kind kind = Kind::warp;
    std::string id, parent, part;
    std::vector<Axis> axes;

    // Warp: a grid of columns x rows cells over `rect`, whose points `move` places in each pose.
    cv::Rect2d rect;
    int columns = 1, rows = 1;
    std::function<Pt(Pt, const Pose&)> move;

    // Rotation: its children turn about `origin`; `turn` gives the form for a pose.
    Pt origin;
    std::function<Turn(const Pose&)> turn;
};

// How one layer of the art becomes an art mesh.
struct Layer {
    std::string id; // the art's layer id, and the mesh's
    std::string parent, part;
    double spacing = 30; // between mesh vertices, canvas units
    std::vector<Axis> axes;
    std::function<Pt(Pt, const Pose&)> move;    // where a vertex goes; unset: it stays
    std::function<double(const Pose&)> opacity; // unset: 1
    std::vector<std::string> masks;
    bool double_sided = true;
};

struct Rig {
    std::vector<Parameter> parameters;
    std::vector<Part> parts;
    std::vector<Deformer> deformers; // parents first
    std::vector<Layer> layers;       // any order: the art says which is drawn first

    [[nodiscard]] Pose rest_pose() const;
    [[nodiscard]] const Deformer& deformer(const std::string& id) const;
};

// The model as written: one form per point of each object's key grid.
struct Form {
    std::vector<double> positions; // mesh vertices, or warp points; local coordinates
    Turn turn;                     // rotations, with origin in the parent's coordinates
    double opacity = 1;
};

struct Mesh {
    const Layer* layer;
    art::Blend blend; // as the art says
    int draw_order;
    cv::Rect texels;      // the layer's paint in the atlas, padding not included
    std::vector<Pt> rest; // vertices at rest, canvas units
    std::vector<double> uvs;
    std::vector<int> triangles;
    std::vector<Form> forms;
};

struct Model {
    cv::Size2d canvas;
    const Rig* rig;
    std::vector<std::vector<Form>> deformer_forms; // as rig->deformers
    std::vector<Mesh> meshes;                      // in the art's order
    cv::Mat atlas;                                 // straight-alpha RGBA, CV_32FC4
    double atlas_scale = 1;                        // texels per canvas unit
};

// Paints, packs, fits and samples. Throws std::runtime_error when the art and the rig disagree.
Model build(const art::Artwork& artwork, const Rig& rig, int atlas_size);

// Where a point at rest, under deformer `from`, is in `pose`, after `from` and every deformer
// above it up to (not including) `until`: what the runtime computes, for rigs that must meet it.
Pt place(const Rig& rig, const std::string& from, Pt at_rest, const Pose& pose,
         const std::string& until = {});

void write_mesh_file(const std::filesystem::path& path, const Model& model);
void write_atlas(const std::filesystem::path& path, const cv::Mat& atlas);

// Writes text exactly, with a final newline.
void write_text(const std::filesystem::path& path, const std::string& text);

} // namespace gen

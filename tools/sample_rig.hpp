#pragma once
// The sample character's rig and its animation side files. The art (assets/haru.svg) says what
// everything looks like; this says how it moves.

#include <filesystem>
#include <string>
#include <vector>

#include "artwork.hpp"
#include "model_builder.hpp"

namespace sample {

// Parameters, parts, deformers and one entry per layer of the art. The rig reads the art's guides
// (pivots, eye and mouth lines), so the art must outlive it.
gen::Rig make_rig(const art::Artwork& artwork);

// A side file, named relative to the setting file.
struct SideFile {
    std::string name; // "Smile", or the motion group
    std::string file;
};

struct SideFiles {
    std::string physics;
    std::vector<SideFile> expressions;
    std::vector<SideFile> motions;
};

// Writes the motions, expressions and physics into `dir`, and says what it wrote.
SideFiles write_side_files(const std::filesystem::path& dir);

} // namespace sample

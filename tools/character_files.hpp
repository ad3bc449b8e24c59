#pragma once
// A character's model folder, made from its layered art: the setting file (NAME.model3.json), the
// mesh file, the texture atlas, and the motions, expressions and physics. The same art always
// gives the same bytes.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "artwork.hpp"
#include "rig_file.hpp"

namespace rig {

struct CharacterSummary {
    std::filesystem::path setting_file; // what `kelvaro --model` takes
    std::size_t meshes, vertices, triangles, deformers;
    double atlas_scale; // texels per canvas unit
};

// Rigs the art by the naming convention and the rig file, and writes the model into `folder`
// (made if need be). What the rig had to guess is added to `warnings`. Throws std::exception with
// a message naming the file, the layer or the guide at fault.
CharacterSummary write_character(const art::Artwork& artwork, const RigFile& rig_file,
                                 const std::filesystem::path& folder, const std::string& name,
                                 std::vector<std::string>& warnings);

} // namespace rig

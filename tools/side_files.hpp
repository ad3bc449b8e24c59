#pragma once
// A character's animation side files: the idle motions, the expressions and the hair physics,
// written on the standard parameters that every rigged character has (character_rig.hpp).

#include <filesystem>
#include <string>
#include <vector>

namespace sample {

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

// Writes the motions, expressions and physics (NAME.physics3.json) into `dir`, and says what it
// wrote.
SideFiles write_side_files(const std::filesystem::path& dir, const std::string& name);

} // namespace sample

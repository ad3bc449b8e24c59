// kelvaro-rig: turns a character's layered art into a model that Kelvaro streams.
//
//   kelvaro-rig character.svg out/          then   kelvaro --model out/character.model3.json
//
// The art is an SVG or OpenRaster file whose layers are named by the convention of
// docs/your-character.md; a rig file (rig_file.hpp) beside it, or named with --rig, says what the
// art cannot. What the rig had to guess is printed as warnings; a file it cannot use
// is an error naming the file and the layer or line at fault.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "artwork.hpp"
#include "character_files.hpp"

int main(int argc, char** argv) {
    CLI::App app("Turns a character's layered art (SVG or OpenRaster) into a model for Kelvaro.",
                 "kelvaro-rig");
    std::filesystem::path art, folder, rig_path;
    std::string name;
    app.add_option("art", art, "the layered art: .svg or .ora")->required();
    app.add_option("folder", folder, "where the model is written (made if need be)")->required();
    app.add_option("--name", name,
                   "the model's name, which its files are called by (default: the art's name)");
    app.add_option("--rig", rig_path,
                   "a rig file: pivots, depths, sway and which layer is what (default: the art's "
                   "name with .rig.json, beside it, if there is one)");
    CLI11_PARSE(app, argc, argv);
    if (name.empty())
        name = art.stem().string();
    if (rig_path.empty() &&
        std::filesystem::exists(std::filesystem::path(art).replace_extension(".rig.json")))
        rig_path = std::filesystem::path(art).replace_extension(".rig.json");
    try {
        const art::Artwork artwork = art::Artwork::load(art);
        const rig::RigFile rig_file =
            rig_path.empty() ? rig::RigFile{} : rig::read_rig_file(rig_path);
        std::vector<std::string> warnings;
        const rig::CharacterSummary made =
            rig::write_character(artwork, rig_file, folder, name, warnings);
        for (const std::string& warning : warnings)
            std::fprintf(stderr, "kelvaro-rig: warning: %s\n", warning.c_str());
        std::printf("wrote %s: %zu meshes, %zu vertices, %zu triangles, %zu deformers; atlas "
                    "%.2f texels per canvas unit\n",
                    made.setting_file.string().c_str(), made.meshes, made.vertices, made.triangles,
                    made.deformers, made.atlas_scale);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvaro-rig: %s\n", e.what());
        return 1;
    }
    return 0;
}

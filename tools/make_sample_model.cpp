// Generates the sample character that Kelvaro ships with, from its artwork:
//
//   make_sample_model <art.svg> <output-dir>
//
// The art (assets/haru.svg) holds one layer per moving piece; the rig (character_rig.cpp) says how
// each moves. The program paints the layers into a texture atlas, fits a mesh to each, samples the
// keyforms and writes the mesh file, the setting file and the side files (motions, expressions,
// physics). The same inputs always give the same bytes.

#include <cstdio>
#include <filesystem>
#include <string>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "artwork.hpp"
#include "character_rig.hpp"
#include "model_builder.hpp"
#include "side_files.hpp"

namespace {

namespace fs = std::filesystem;

// The atlas side in texels, passed to gen::build, which lowers the layers' scale until all of them
// fit in this square; the texture's folder name carries the same size.
constexpr int kAtlasSize = 1024;
const std::string kMeshFile = "Haru.mesh.json";
const std::string kTexture = "Haru.1024/texture_00.png";

// Writes the setting file that ties the model together: version 3, the mesh file under "Moc", the
// one texture, the physics file, and each expression by name and file. Each motion goes in an Idle
// group with fades of 0.6, and the EyeBlink and LipSync parameter groups follow. The side-file
// names come from `side`.
void write_setting_file(const fs::path& path, const sample::SideFiles& side) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
    w.SetIndent(' ', 2);
    w.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    const auto string = [&](const char* key, const std::string& value) {
        w.Key(key);
        w.String(value.c_str());
    };
    w.StartObject();
    w.Key("Version");
    w.Int(3);
    w.Key("FileReferences");
    w.StartObject();
    string("Moc", kMeshFile);
    w.Key("Textures");
    w.StartArray();
    w.String(kTexture.c_str());
    w.EndArray();
    string("Physics", side.physics);
    w.Key("Expressions");
    w.StartArray();
    for (const sample::SideFile& e : side.expressions) {
        w.StartObject();
        string("Name", e.name);
        string("File", e.file);
        w.EndObject();
    }
    w.EndArray();
    w.Key("Motions");
    w.StartObject();
    w.Key("Idle");
    w.StartArray();
    for (const sample::SideFile& m : side.motions) {
        w.StartObject();
        string("File", m.file);
        w.Key("FadeInTime");
        w.Double(0.6);
        w.Key("FadeOutTime");
        w.Double(0.6);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    w.EndObject();
    w.Key("Groups");
    w.StartArray();
    // Emits one parameter group: its name and the ids of the parameters it drives.
    const auto group = [&](const char* name, std::initializer_list<const char*> ids) {
        w.StartObject();
        string("Target", "Parameter");
        string("Name", name);
        w.Key("Ids");
        w.StartArray();
        for (const char* id : ids)
            w.String(id);
        w.EndArray();
        w.EndObject();
    };
    group("EyeBlink", {"ParamEyeLOpen", "ParamEyeROpen"});
    group("LipSync", {"ParamMouthOpenY"});
    w.EndArray();
    w.EndObject();
    gen::write_text(path, buffer.GetString());
}

} // namespace

// Warnings from the rig are printed but do not stop the build. The first exception prints its
// message and returns 1.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <art.svg> <output-dir>\n", argv[0]);
        return 2;
    }
    try {
        const art::Artwork artwork = art::Artwork::load(argv[1]);
        std::vector<std::string> warnings;
        const gen::Rig rig = rig::make_rig(artwork, warnings);
        for (const std::string& warning : warnings)
            std::fprintf(stderr, "warning: %s\n", warning.c_str());
        const gen::Model model = gen::build(artwork, rig, kAtlasSize);

        const fs::path dir = argv[2];
        // Makes the output folder and the texture's subfolder in one call, before anything is
        // written into them.
        fs::create_directories(dir / fs::path(kTexture).parent_path());
        gen::write_atlas(dir / kTexture, model.atlas);
        gen::write_mesh_file(dir / kMeshFile, model);
        // write_side_files runs before the setting file is written, and its result supplies the
        // file names listed there.
        write_setting_file(dir / "Haru.model3.json", sample::write_side_files(dir));

        // Totals for the summary line: vertices are rest positions, triangles are index triples.
        std::size_t vertices = 0, triangles = 0;
        for (const gen::Mesh& mesh : model.meshes) {
            vertices += mesh.rest.size();
            triangles += mesh.triangles.size() / 3;
        }
        std::printf("%zu meshes, %zu vertices, %zu triangles, %zu deformers; atlas %.2f texels "
                    "per canvas unit\n",
                    model.meshes.size(), vertices, triangles, rig.deformers.size(),
                    model.atlas_scale);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_sample_model: %s\n", e.what());
        return 1;
    }
    return 0;
}

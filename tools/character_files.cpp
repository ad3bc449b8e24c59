/*
 * Writes a character's model folder from its art: make_rig turns the layers into a rig, gen::build
 * meshes it with a 1024-texel atlas, and the atlas, the mesh file and the side files are written
 * before the setting file, which names them all by paths relative to the folder. write_character
 * returns a summary of what was built, its vertex and triangle counts summed over the meshes.
 */
#include "character_files.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "character_rig.hpp"
#include "model_builder.hpp"
#include "side_files.hpp"

namespace rig {

namespace {

namespace fs = std::filesystem;

// Also names the texture's folder: NAME.1024/texture_00.png.
constexpr int kAtlasSize = 1024;

void write_setting_file(const fs::path& path, const std::string& mesh_file,
                        const std::string& texture, const sample::SideFiles& side) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
    w.SetIndent(' ', 2);
    // Arrays of values, such as the Ids lists, stay on one line.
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
    string("Moc", mesh_file);
    w.Key("Textures");
    w.StartArray();
    w.String(texture.c_str());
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
    // Every motion goes into the one Idle group, fading in and out over 0.6 s.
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
    // The EyeBlink and LipSync groups list the ids the rig gives its eye-open and mouth-open
    // parameters.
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

CharacterSummary write_character(const art::Artwork& artwork, const RigFile& rig_file,
                                 const fs::path& folder, const std::string& name,
                                 std::vector<std::string>& warnings) {
    const gen::Rig rig = make_rig(artwork, rig_file, warnings);
    const gen::Model model = gen::build(artwork, rig, kAtlasSize);

    const std::string mesh_file = name + ".mesh.json";
    const std::string texture = name + "." + std::to_string(kAtlasSize) + "/texture_00.png";
    // Makes the folder and the texture's subfolder before the atlas is written there.
    fs::create_directories(folder / fs::path(texture).parent_path());
    gen::write_atlas(folder / texture, model.atlas);
    gen::write_mesh_file(folder / mesh_file, model);
    const fs::path setting_file = folder / (name + ".model3.json");
    // The side files are written while the argument is evaluated, before the setting file; only
    // their names go into it.
    write_setting_file(setting_file, mesh_file, texture, sample::write_side_files(folder, name));

    // Vertices and triangles start at zero and are summed over the meshes below.
    CharacterSummary summary{setting_file,         model.meshes.size(), 0, 0,
                             rig.deformers.size(), model.atlas_scale};
    for (const gen::Mesh& mesh : model.meshes) {
        summary.vertices += mesh.rest.size();
        // Triangles are stored as index triples: 12 indices make 4 triangles.
        summary.triangles += mesh.triangles.size() / 3;
    }
    return summary;
}

} // namespace rig

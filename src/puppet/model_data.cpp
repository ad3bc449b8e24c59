/*
 * Loads a model from its setting file. load_model first collects texture, motion, expression,
 * physics and pose paths and the named id groups. It then parses the JSON mesh file the setting
 * file names into parameters, parts, deformers and art meshes. Each object is checked as it is
 * read and may refer only to objects read before it. Each problem goes through JsonNode::fail,
 * which does not return. The texture functions decode each image with OpenCV into premultiplied
 * RGBA and build its mipmap chain down to 1x1.
 */
#include "puppet/model_data.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "puppet/deform.hpp"
#include "puppet/json_reader.hpp"

namespace puppet {

// Clamping happens in double before narrowing, so 1e300 becomes maximum rather than an infinite
// float.
float Parameter::drawn(double value) const {
    if (std::isnan(value))
        return default_value;
    return static_cast<float>(std::clamp(value, double{minimum}, double{maximum}));
}

// A linear scan that returns the first match; loading keeps ids unique, so there is only one.
std::optional<std::size_t> ModelData::parameter_index(std::string_view id) const {
    const auto found = std::find_if(parameters.begin(), parameters.end(),
                                    [id](const Parameter& p) { return p.id == id; });
    if (found == parameters.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - parameters.begin());
}

std::optional<std::size_t> ModelData::part_index(std::string_view id) const {
    const auto found =
        std::find_if(parts.begin(), parts.end(), [id](const Part& p) { return p.id == id; });
    if (found == parts.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - parts.begin());
}

std::optional<std::size_t> ModelData::deformer_index(std::string_view id) const {
    const auto found = std::find_if(deformers.begin(), deformers.end(),
                                    [id](const Deformer& d) { return d.id == id; });
    if (found == deformers.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - deformers.begin());
}

std::optional<std::size_t> ModelData::mesh_index(std::string_view id) const {
    const auto found =
        std::find_if(meshes.begin(), meshes.end(), [id](const ArtMesh& m) { return m.id == id; });
    if (found == meshes.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - meshes.begin());
}

namespace {

constexpr std::string_view mesh_file_type = "Kelvaro Mesh";
// Far more than any warp grid needs, and small enough that counting its points cannot overflow.
constexpr std::size_t max_warp_cells = 1024;

// The vendor's binary model files start with this magic; say so plainly instead of "not JSON".
void reject_binary_model(const std::filesystem::path& mesh_file) {
    // Only the magic is read here; a missing file is reported when the mesh file is parsed.
    char magic[4] = {};
    // A missing or shorter file leaves the zeroed bytes, which never match the magic.
    std::ifstream(mesh_file, std::ios::binary).read(magic, sizeof magic);
    if (std::string_view(magic, sizeof magic) == "MOC3")
        throw ModelError(
            mesh_file.filename().string() +
            ": a binary model file, which this runtime cannot read; FileReferences.Moc "
            "must name a JSON mesh file (\"Type\": \"Kelvaro Mesh\")");
}

// An optional member naming an earlier object by id: `lookup` finds it among those read so far.
template <typename Lookup>
std::optional<std::size_t> reference(const JsonNode& node, std::string_view member,
                                     std::string_view what, Lookup lookup) {
    // An absent member gives nullopt, while a present name that lookup cannot find fails. Each
    // caller resolves references before pushing its own object, so an object can name neither
    // itself nor a later one.
    const auto named = node.find(member);
    if (!named)
        return std::nullopt;
    const std::string id = named->string();
    const auto index = lookup(id);
    if (!index)
        named->fail("unknown " + std::string(what) + " \"" + id + "\" (it must come earlier)");
    return index;
}

// Compares only the newest item with the earlier ones. Calling it after every push keeps the whole
// list unique, so items must not be empty.
template <typename T> void check_unique(const std::vector<T>& items, const JsonNode& id_node) {
    const std::string& id = items.back().id;
    for (std::size_t i = 0; i + 1 < items.size(); ++i)
        if (items[i].id == id)
            id_node.fail("duplicate id \"" + id + "\"");
}

float optional_float(const JsonNode& node, std::string_view member, float fallback) {
    const auto found = node.find(member);
    return found ? found->finite_float() : fallback;
}

bool optional_bool(const JsonNode& node, std::string_view member, bool fallback) {
    const auto found = node.find(member);
    return found ? found->boolean() : fallback;
}

Colour optional_colour(const JsonNode& node, std::string_view member, Colour fallback) {
    const auto found = node.find(member);
    if (!found)
        return fallback;
    // Exactly three numbers are accepted; alpha is not read here.
    const std::vector<float> rgb = found->floats();
    if (rgb.size() != 3)
        found->fail("expected three numbers (red, green, blue)");
    return {rgb[0], rgb[1], rgb[2]};
}

std::vector<Parameter> read_parameters(const JsonNode& list) {
    std::vector<Parameter> parameters;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const JsonNode node = list[i];
        parameters.push_back({node["Id"].string(), node["Minimum"].finite_float(),
                              node["Default"].finite_float(), node["Maximum"].finite_float()});
        const Parameter& p = parameters.back();
        // Minimum 0, Default 0.5, Maximum 1 passes. A Default of 2 fails, and so does a Minimum
        // above the Maximum.
        if (!(p.minimum <= p.default_value && p.default_value <= p.maximum))
            node.fail("expected Minimum <= Default <= Maximum");
        // The error points at the Id node of the entry just added.
        check_unique(parameters, node["Id"]);
    }
    return parameters;
}

void read_parts(const JsonNode& list, ModelData& model) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const JsonNode node = list[i];
        // Opacity defaults to 1 and the parent is filled in below, before the part joins the list.
        Part part{node["Id"].string(), {}, optional_float(node, "Opacity", 1.0f)};
        part.parent = reference(node, "Parent", "part",
                                [&](const std::string& id) { return model.part_index(id); });
        model.parts.push_back(std::move(part));
        check_unique(model.parts, node["Id"]);
    }
}

KeyformGrid read_key_axes(const JsonNode& list, const ModelData& model) {
    KeyformGrid grid;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const JsonNode node = list[i];
        const std::string id = node["Id"].string();
        const auto parameter = model.parameter_index(id);
        if (!parameter)
            node["Id"].fail("unknown parameter \"" + id + "\"");
        const JsonNode keys_node = node["Keys"];
        std::vector<float> keys = keys_node.floats();
        if (keys.empty())
            keys_node.fail("expected at least one key");
        // greater_equal finds the first pair whose earlier key is not below the later. {0, 1, 1}
        // fails on the repeated 1, and {0, 2, 1} fails on 2 >= 1.
        if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) != keys.end())
            keys_node.fail("expected keys in strictly increasing order");
        // Axes keep their file order, so the first listed parameter varies fastest through Forms.
        grid.axes.push_back({*parameter, std::move(keys)});
    }
    return grid;
}

// The keyform grid of an object and its forms node, checked to hold one form per grid point.
std::pair<KeyformGrid, JsonNode> read_keyforms(const JsonNode& node, const ModelData& model) {
    const JsonNode keyforms = node["Keyforms"];
    KeyformGrid grid = read_key_axes(keyforms["Parameters"], model);
    const JsonNode forms = keyforms["Forms"];
    // Axes with 3 and 2 keys need exactly 6 forms. An object with an empty Parameters list needs
    // exactly one.
    if (forms.size() != grid.form_count())
        forms.fail("expected " + std::to_string(grid.form_count()) +
                   " forms (one per point of the key grid), found " + std::to_string(forms.size()));
    return {std::move(grid), forms};
}

std::vector<float> read_points(const JsonNode& node, std::size_t count) {
    std::vector<float> points = node.floats();
    if (points.size() != count)
        node.fail("expected " + std::to_string(count) + " numbers, found " +
                  std::to_string(points.size()));
    return points;
}

Deformer read_deformer(const JsonNode& node, const ModelData& model) {
    // The kind starts as warp and is changed only for "Rotation"; any other string fails.
    Deformer deformer{.id = node["Id"].string(), .kind = Deformer::Kind::warp};
    const JsonNode type = node["Type"];
    const std::string kind = type.string();
    if (kind == "Rotation")
        deformer.kind = Deformer::Kind::rotation;
    else if (kind != "Warp")
        type.fail("expected \"Warp\" or \"Rotation\"");
    // Parent and Part are resolved while this deformer is not yet in model.deformers, so a parent
    // must appear earlier in the file.
    deformer.parent = reference(node, "Parent", "deformer",
                                [&](const std::string& id) { return model.deformer_index(id); });
    deformer.part = reference(node, "Part", "part",
                              [&](const std::string& id) { return model.part_index(id); });

    auto [grid, forms] = read_keyforms(node, model);
    deformer.keyforms = std::move(grid);
    if (deformer.kind == Deformer::Kind::warp) {
        deformer.columns = node["Columns"].index();
        deformer.rows = node["Rows"].index();
        if (deformer.columns == 0 || deformer.rows == 0 || deformer.columns > max_warp_cells ||
            deformer.rows > max_warp_cells)
            node.fail("expected from 1 to " + std::to_string(max_warp_cells) + " columns and rows");
        // A grid of c by r cells has (c + 1)(r + 1) points, each an x and a y. For example, 2 by 3
        // cells need 2 * 3 * 4 = 24 numbers per form.
        const std::size_t numbers = 2 * (deformer.columns + 1) * (deformer.rows + 1);
        for (std::size_t i = 0; i < forms.size(); ++i)
            deformer.warp_forms.push_back({read_points(forms[i]["Points"], numbers),
                                           optional_float(forms[i], "Opacity", 1.0f)});
    } else {
        for (std::size_t i = 0; i < forms.size(); ++i) {
            const JsonNode form = forms[i];
            // X, Y and Angle are required, while Scale and Opacity default to 1.
            deformer.rotation_forms.push_back(
                {form["X"].finite_float(), form["Y"].finite_float(), form["Angle"].finite_float(),
                 optional_float(form, "Scale", 1.0f), optional_float(form, "Opacity", 1.0f)});
        }
    }
    return deformer;
}

BlendMode read_blend_mode(const JsonNode& node) {
    const auto found = node.find("Blend");
    if (!found)
        return BlendMode::normal;
    const std::string mode = found->string();
    if (mode == "Normal")
        return BlendMode::normal;
    if (mode == "Additive")
        return BlendMode::additive;
    if (mode == "Multiply")
        return BlendMode::multiply;
    // fail does not return, so no value is needed after it.
    found->fail("expected \"Normal\", \"Additive\" or \"Multiply\"");
}

ArtMesh read_art_mesh(const JsonNode& node, const ModelData& model) {
    // first_vertex is the total of all earlier meshes' vertices, which read_mesh_file adds up
    // after each mesh.
    ArtMesh mesh{.id = node["Id"].string(),
                 .texture = node["Texture"].index(),
                 .uvs = node["Uvs"].floats(),
                 .first_vertex = model.vertex_count};
    // The texture list comes from the setting file, which is read before the mesh file.
    if (mesh.texture >= model.textures.size())
        node["Texture"].fail("expected a texture index below " +
                             std::to_string(model.textures.size()));
    if (mesh.uvs.size() % 2 != 0)
        node["Uvs"].fail("expected an even count of numbers (u, v per vertex)");

    const JsonNode triangles = node["Triangles"];
    for (std::size_t index : triangles.indices()) {
        // Each index is range-checked as it is read, so an out-of-range index is reported before a
        // wrong count.
        if (index >= mesh.vertex_count())
            triangles.fail("expected vertex indices below " + std::to_string(mesh.vertex_count()) +
                           ", found " + std::to_string(index));
        mesh.triangles.push_back(static_cast<std::uint32_t>(index));
    }
    if (mesh.triangles.size() % 3 != 0)
        triangles.fail("expected three indices per triangle");

    mesh.parent = reference(node, "Parent", "deformer",
                            [&](const std::string& id) { return model.deformer_index(id); });
    mesh.part = reference(node, "Part", "part",
                          [&](const std::string& id) { return model.part_index(id); });
    mesh.blend = read_blend_mode(node);
    mesh.double_sided = optional_bool(node, "DoubleSided", true);
    mesh.invert_mask = optional_bool(node, "InvertMask", false);
    // A mask must be a mesh read earlier; this mesh is not yet in model.meshes, so it cannot mask
    // itself.
    if (const auto masks = node.find("Masks")) {
        for (std::size_t i = 0; i < masks->size(); ++i) {
            const JsonNode mask = (*masks)[i];
            const std::string id = mask.string();
            const auto index = model.mesh_index(id);
            if (!index)
                mask.fail("unknown mesh \"" + id + "\" (a mask must come earlier)");
            mesh.masks.push_back(*index);
        }
    }

    auto [grid, forms] = read_keyforms(node, model);
    mesh.keyforms = std::move(grid);
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const JsonNode form = forms[i];
        // Each form needs as many position numbers as there are Uvs numbers: one x, y per vertex.
        // The defaults are a multiply colour of white and a screen colour of black, which leave
        // colours as they are.
        mesh.forms.push_back({.positions = read_points(form["Positions"], mesh.uvs.size()),
                              .opacity = optional_float(form, "Opacity", 1.0f),
                              .draw_order = optional_float(form, "DrawOrder", 500.0f),
                              .multiply = optional_colour(form, "MultiplyColor", {1, 1, 1}),
                              .screen = optional_colour(form, "ScreenColor", {0, 0, 0})});
    }
    return mesh;
}

void read_mesh_file(const std::filesystem::path& path, ModelData& model) {
    // Checked before JSON parsing so that a binary file gets its own message rather than a parse
    // error.
    reject_binary_model(path);
    const JsonFile file(path);
    const JsonNode root = file.root();
    const JsonNode type = root["Type"];
    if (type.string() != mesh_file_type)
        type.fail("expected \"" + std::string(mesh_file_type) + "\"");
    const JsonNode version = root["Version"];
    if (version.index() != 1)
        version.fail("expected version 1");

    const JsonNode canvas = root["Canvas"];
    model.canvas_width = canvas["Width"].finite_float();
    model.canvas_height = canvas["Height"].finite_float();
    // Both sizes must be above 0, since the canvas is later fitted to the drawing area.
    if (!(model.canvas_width > 0 && model.canvas_height > 0))
        canvas.fail("expected a Width and a Height above 0");

    // The order matters because keyforms name parameters, deformers name parts, and meshes name
    // parts, deformers and earlier meshes. Parameters and ArtMeshes are required, while Parts and
    // Deformers are optional.
    model.parameters = read_parameters(root["Parameters"]);
    if (const auto parts = root.find("Parts"))
        read_parts(*parts, model);
    if (const auto deformers = root.find("Deformers")) {
        for (std::size_t i = 0; i < deformers->size(); ++i) {
            model.deformers.push_back(read_deformer((*deformers)[i], model));
            check_unique(model.deformers, (*deformers)[i]["Id"]);
        }
    }
    const JsonNode meshes = root["ArtMeshes"];
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        model.meshes.push_back(read_art_mesh(meshes[i], model));
        check_unique(model.meshes, meshes[i]["Id"]);
        // Adding up after each mesh gives the next mesh its first_vertex. Meshes of 4 and 6
        // vertices start at 0 and 4 and leave a total of 10.
        model.vertex_count += model.meshes.back().vertex_count();
    }
}

std::optional<float> optional_seconds(const JsonNode& node, std::string_view member) {
    const auto found = node.find(member);
    if (!found)
        return std::nullopt;
    return found->finite_float();
}

void read_side_file_references(const JsonNode& references, const std::filesystem::path& directory,
                               ModelData& model) {
    if (const auto motions = references.find("Motions")) {
        for (const std::string& group : motions->member_names()) {
            const JsonNode entries = (*motions)[group];
            // The group gets an entry even when its list of motions is empty.
            std::vector<MotionEntry>& list = model.motion_groups[group];
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const JsonNode entry = entries[i];
                // Motion, expression, physics and pose paths are all taken relative to the setting
                // file's directory.
                list.push_back({directory / entry["File"].string(),
                                {optional_seconds(entry, "FadeInTime"),
                                 optional_seconds(entry, "FadeOutTime")}});
            }
        }
    }
    if (const auto expressions = references.find("Expressions")) {
        for (std::size_t i = 0; i < expressions->size(); ++i) {
            const JsonNode entry = (*expressions)[i];
            model.expressions.push_back(
                {entry["Name"].string(), directory / entry["File"].string()});
        }
    }
    if (const auto physics = references.find("Physics"))
        model.physics = directory / physics->string();
    if (const auto pose = references.find("Pose"))
        model.pose = directory / pose->string();
}

} // namespace

ModelData load_model(const std::filesystem::path& setting_file) {
    const JsonFile file(setting_file);
    const JsonNode root = file.root();
    const std::filesystem::path directory = setting_file.parent_path();

    ModelData model{};
    const JsonNode references = root["FileReferences"];
    const JsonNode textures = references["Textures"];
    // Texture order here is what a mesh's Texture index refers to.
    for (std::size_t i = 0; i < textures.size(); ++i)
        model.textures.push_back(directory / textures[i].string());
    read_side_file_references(references, directory, model);

    if (auto groups = root.find("Groups")) {
        for (std::size_t i = 0; i < groups->size(); ++i) {
            const JsonNode group = (*groups)[i];
            std::vector<std::string>& ids = model.groups[group["Name"].string()];
            const JsonNode id_list = group["Ids"];
            for (std::size_t j = 0; j < id_list.size(); ++j)
                ids.push_back(id_list[j].string());
        }
    }

    // The mesh file comes last because its meshes check their texture indices against
    // model.textures.
    read_mesh_file(directory / references["Moc"].string(), model);
    settle_rest_scales(model);
    return model;
}

TextureImage load_texture(const std::filesystem::path& png) {
    // IMREAD_UNCHANGED keeps the alpha channel and the bit depth; an unreadable file gives an
    // empty image.
    cv::Mat image = cv::imread(png.string(), cv::IMREAD_UNCHANGED);
    if (image.empty())
        throw ModelError(png.filename().string() + ": cannot read the texture (missing, or not an "
                                                   "image OpenCV can decode)");
    if (image.depth() != CV_8U)
        image.convertTo(image, CV_8U, image.depth() == CV_16U ? 1.0 / 257.0 : 255.0);
    // OpenCV holds colour as BGR or BGRA, and each case ends in RGBA, so every pixel takes four
    // bytes from here on.
    switch (image.channels()) {
    case 1:
        cv::cvtColor(image, image, cv::COLOR_GRAY2RGBA);
        break;
    case 3:
        cv::cvtColor(image, image, cv::COLOR_BGR2RGBA);
        break;
    case 4:
        cv::cvtColor(image, image, cv::COLOR_BGRA2RGBA);
        break;
    default:
        throw ModelError(png.filename().string() + ": unsupported channel count " +
                         std::to_string(image.channels()));
    }

    TextureImage texture{image.cols, image.rows, {}};
    texture.rgba.assign(image.datastart, image.dataend);
    // Premultiplies colour by alpha with rounding. Red 200 at alpha 128 gives (25600 + 127) / 255
    // = 100.
    for (std::size_t i = 0; i < texture.rgba.size(); i += 4) {
        const unsigned alpha = texture.rgba[i + 3];
        for (std::size_t c = 0; c < 3; ++c)
            texture.rgba[i + c] =
                static_cast<std::uint8_t>((texture.rgba[i + c] * alpha + 127) / 255);
    }
    return texture;
}

std::vector<TextureImage> mipmap_chain(TextureImage texture) {
    std::vector<TextureImage> levels;
    levels.push_back(std::move(texture));
    // Each level halves both sizes, rounding down but never below 1, until 1x1 is reached. For
    // example, 5x3 becomes 2x1 and then 1x1.
    while (levels.back().width > 1 || levels.back().height > 1) {
        TextureImage& above = levels.back();
        // This wraps the previous level's pixels without copying. The new level must be filled
        // before push_back, since that may reallocate levels and leave `above` dangling.
        const cv::Mat larger(above.height, above.width, CV_8UC4, above.rgba.data());
        TextureImage level{std::max(1, above.width / 2), std::max(1, above.height / 2), {}};
        level.rgba.resize(static_cast<std::size_t>(level.width) * level.height * 4);
        cv::Mat smaller(level.height, level.width, CV_8UC4, level.rgba.data());
        // INTER_AREA averages the source pixels each smaller pixel covers.
        cv::resize(larger, smaller, smaller.size(), 0, 0, cv::INTER_AREA);
        levels.push_back(std::move(level));
    }
    return levels;
}

std::vector<std::vector<TextureImage>> load_textures(const ModelData& model) {
    std::vector<std::vector<TextureImage>> textures;
    // Gives one chain per setting-file texture, in the same order, so a mesh's texture index
    // selects its chain.
    for (const std::filesystem::path& path : model.textures)
        textures.push_back(mipmap_chain(load_texture(path)));
    return textures;
}

} // namespace puppet

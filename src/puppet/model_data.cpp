#include "puppet/model_data.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "puppet/json_reader.hpp"

namespace puppet {

float Parameter::drawn(double value) const {
    if (std::isnan(value))
        return default_value;
    return static_cast<float>(std::clamp(value, double{minimum}, double{maximum}));
}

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

namespace {

constexpr std::string_view mesh_file_type = "Kelvaro Mesh";

// The vendor's binary model files start with this magic; say so plainly instead of "not JSON".
void reject_binary_model(const std::filesystem::path& mesh_file) {
    if (read_file(mesh_file).starts_with("MOC3"))
        throw ModelError(
            mesh_file.filename().string() +
            ": a binary model file, which this runtime cannot read; FileReferences.Moc "
            "must name a JSON mesh file (\"Type\": \"Kelvaro Mesh\")");
}

std::vector<Parameter> read_parameters(const JsonNode& list) {
    std::vector<Parameter> parameters;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const JsonNode node = list[i];
        Parameter p{node["Id"].string(), node["Minimum"].finite_float(),
                    node["Default"].finite_float(), node["Maximum"].finite_float()};
        if (!(p.minimum <= p.default_value && p.default_value <= p.maximum))
            node.fail("expected Minimum <= Default <= Maximum");
        if (!ids.insert(p.id).second)
            node["Id"].fail("duplicate parameter id \"" + p.id + "\"");
        parameters.push_back(std::move(p));
    }
    return parameters;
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
        if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) != keys.end())
            keys_node.fail("expected keys in strictly increasing order");
        grid.axes.push_back({*parameter, std::move(keys)});
    }
    return grid;
}

ArtMesh read_art_mesh(const JsonNode& node, const ModelData& model) {
    ArtMesh mesh{.id = node["Id"].string(),
                 .texture = node["Texture"].index(),
                 .uvs = node["Uvs"].floats(),
                 .triangles = {},
                 .keyforms = {},
                 .forms = {},
                 .first_vertex = model.vertex_count};
    if (mesh.texture >= model.textures.size())
        node["Texture"].fail("expected a texture index below " +
                             std::to_string(model.textures.size()));
    if (mesh.uvs.size() % 2 != 0)
        node["Uvs"].fail("expected an even count of numbers (u, v per vertex)");

    const JsonNode triangles = node["Triangles"];
    for (std::size_t index : triangles.indices()) {
        if (index >= mesh.vertex_count())
            triangles.fail("expected vertex indices below " + std::to_string(mesh.vertex_count()) +
                           ", found " + std::to_string(index));
        mesh.triangles.push_back(static_cast<std::uint32_t>(index));
    }
    if (mesh.triangles.size() % 3 != 0)
        triangles.fail("expected three indices per triangle");

    const JsonNode keyforms = node["Keyforms"];
    mesh.keyforms = read_key_axes(keyforms["Parameters"], model);
    const JsonNode forms = keyforms["Forms"];
    if (forms.size() != mesh.keyforms.form_count())
        forms.fail("expected " + std::to_string(mesh.keyforms.form_count()) +
                   " forms (one per point of the key grid), found " + std::to_string(forms.size()));
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const JsonNode form_node = forms[i];
        MeshForm form{.positions = form_node["Positions"].floats()};
        if (form.positions.size() != mesh.uvs.size())
            form_node["Positions"].fail("expected " + std::to_string(mesh.uvs.size()) +
                                        " numbers, found " + std::to_string(form.positions.size()));
        if (auto opacity = form_node.find("Opacity"))
            form.opacity = opacity->finite_float();
        if (auto draw_order = form_node.find("DrawOrder"))
            form.draw_order = draw_order->finite_float();
        mesh.forms.push_back(std::move(form));
    }
    return mesh;
}

void read_mesh_file(const std::filesystem::path& path, ModelData& model) {
    reject_binary_model(path);
    const JsonFile file(path);
    const JsonNode root = file.root();
    if (!root.is_object())
        root.fail("expected an object");
    const JsonNode type = root["Type"];
    if (type.string() != mesh_file_type)
        type.fail("expected \"" + std::string(mesh_file_type) + "\"");
    const JsonNode version = root["Version"];
    if (version.index() != 1)
        version.fail("expected version 1");

    const JsonNode canvas = root["Canvas"];
    model.canvas_width = canvas["Width"].finite_float();
    model.canvas_height = canvas["Height"].finite_float();
    if (!(model.canvas_width > 0 && model.canvas_height > 0))
        canvas.fail("expected a Width and a Height above 0");

    model.parameters = read_parameters(root["Parameters"]);
    const JsonNode meshes = root["ArtMeshes"];
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        model.meshes.push_back(read_art_mesh(meshes[i], model));
        model.vertex_count += model.meshes.back().vertex_count();
    }
}

} // namespace

ModelData load_model(const std::filesystem::path& setting_file) {
    const JsonFile file(setting_file);
    const JsonNode root = file.root();
    if (!root.is_object())
        root.fail("expected an object");
    const std::filesystem::path directory = setting_file.parent_path();

    ModelData model{};
    const JsonNode references = root["FileReferences"];
    const JsonNode textures = references["Textures"];
    for (std::size_t i = 0; i < textures.size(); ++i)
        model.textures.push_back(directory / textures[i].string());

    if (auto groups = root.find("Groups")) {
        for (std::size_t i = 0; i < groups->size(); ++i) {
            const JsonNode group = (*groups)[i];
            std::vector<std::string>& ids = model.groups[group["Name"].string()];
            const JsonNode id_list = group["Ids"];
            for (std::size_t j = 0; j < id_list.size(); ++j)
                ids.push_back(id_list[j].string());
        }
    }

    read_mesh_file(directory / references["Moc"].string(), model);
    return model;
}

void deform(const ModelData& model, std::span<const float> values, Pose& pose) {
    pose.positions.assign(model.vertex_count * 2, 0.0f);
    pose.opacities.assign(model.meshes.size(), 0.0f);
    pose.draw_orders.assign(model.meshes.size(), 0);
    for (std::size_t m = 0; m < model.meshes.size(); ++m) {
        const ArtMesh& mesh = model.meshes[m];
        float* out = pose.positions.data() + mesh.first_vertex * 2;
        float opacity = 0.0f;
        float draw_order = 0.0f;
        for (const WeightedForm& corner : keyform_weights(mesh.keyforms, values)) {
            const MeshForm& form = mesh.forms[corner.form];
            for (std::size_t i = 0; i < form.positions.size(); ++i)
                out[i] += corner.weight * form.positions[i];
            opacity += corner.weight * form.opacity;
            draw_order += corner.weight * form.draw_order;
        }
        pose.opacities[m] = std::clamp(opacity, 0.0f, 1.0f);
        pose.draw_orders[m] = static_cast<int>(std::lround(draw_order));
    }
}

std::vector<std::size_t> drawing_order(const Pose& pose) {
    std::vector<std::size_t> order(pose.draw_orders.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return pose.draw_orders[a] < pose.draw_orders[b];
    });
    return order;
}

TextureImage load_texture(const std::filesystem::path& png) {
    cv::Mat image = cv::imread(png.string(), cv::IMREAD_UNCHANGED);
    if (image.empty())
        throw ModelError(png.filename().string() + ": cannot read the texture (missing, or not an "
                                                   "image OpenCV can decode)");
    if (image.depth() != CV_8U)
        image.convertTo(image, CV_8U, image.depth() == CV_16U ? 1.0 / 257.0 : 255.0);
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
    for (std::size_t i = 0; i < texture.rgba.size(); i += 4) {
        const unsigned alpha = texture.rgba[i + 3];
        for (std::size_t c = 0; c < 3; ++c)
            texture.rgba[i + c] =
                static_cast<std::uint8_t>((texture.rgba[i + c] * alpha + 127) / 255);
    }
    return texture;
}

} // namespace puppet

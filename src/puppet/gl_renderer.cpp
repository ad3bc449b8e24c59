#include "puppet/gl_renderer.hpp"

#include <algorithm>
#include <string>

#include "puppet/json_reader.hpp"

namespace puppet {

namespace {

constexpr const char* vertex_source = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in float opacity;
uniform vec4 transform; // xy scale, zw offset
out vec2 frag_uv;
out float frag_opacity;
void main() {
    gl_Position = vec4(position * transform.xy + transform.zw, 0.0, 1.0);
    frag_uv = uv;
    frag_opacity = opacity;
}
)";

// Textures hold premultiplied colour, so opacity scales all four channels.
constexpr const char* fragment_source = R"(#version 330 core
in vec2 frag_uv;
in float frag_opacity;
uniform sampler2D art;
out vec4 colour;
void main() {
    colour = texture(art, frag_uv) * frag_opacity;
}
)";

gl::Shader compile(GLenum stage, const char* source) {
    gl::Shader shader(glCreateShader(stage));
    glShaderSource(shader.id(), 1, &source, nullptr);
    glCompileShader(shader.id());
    GLint ok = GL_FALSE;
    glGetShaderiv(shader.id(), GL_COMPILE_STATUS, &ok);
    if (!ok) {
        std::string log(1024, '\0');
        glGetShaderInfoLog(shader.id(), static_cast<GLsizei>(log.size()), nullptr, log.data());
        throw ModelError("mesh shader does not compile: " + std::string(log.c_str()));
    }
    return shader;
}

} // namespace

MeshShader::MeshShader() : program_(glCreateProgram()) {
    const gl::Shader vertex = compile(GL_VERTEX_SHADER, vertex_source);
    const gl::Shader fragment = compile(GL_FRAGMENT_SHADER, fragment_source);
    glAttachShader(program_.id(), vertex.id());
    glAttachShader(program_.id(), fragment.id());
    glLinkProgram(program_.id());
    GLint ok = GL_FALSE;
    glGetProgramiv(program_.id(), GL_LINK_STATUS, &ok);
    if (!ok) {
        std::string log(1024, '\0');
        glGetProgramInfoLog(program_.id(), static_cast<GLsizei>(log.size()), nullptr, log.data());
        throw ModelError("mesh shader does not link: " + std::string(log.c_str()));
    }
    transform_ = glGetUniformLocation(program_.id(), "transform");
    glUseProgram(program_.id());
    glUniform1i(glGetUniformLocation(program_.id(), "art"), 0);
    glUseProgram(0);
}

CanvasTransform fit_canvas(float canvas_width, float canvas_height, int width, int height) {
    const float pixels_per_unit = std::min(width / canvas_width, height / canvas_height);
    const float sx = 2.0f * pixels_per_unit / static_cast<float>(width);
    const float sy = 2.0f * pixels_per_unit / static_cast<float>(height);
    // Canvas y grows downwards, clip space y upwards.
    return {sx, -sy, -0.5f * canvas_width * sx, 0.5f * canvas_height * sy};
}

ModelRenderer::ModelRenderer(const ModelData& model)
    : vertex_array_(gl::make_vertex_array()), uvs_(gl::make_buffer()), vertices_(gl::make_buffer()),
      indices_(gl::make_buffer()) {
    for (const std::filesystem::path& path : model.textures) {
        const TextureImage image = load_texture(path);
        gl::Texture& texture = textures_.emplace_back(gl::make_texture());
        glBindTexture(GL_TEXTURE_2D, texture.id());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, image.rgba.data());
        glGenerateMipmap(GL_TEXTURE_2D);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindTexture(GL_TEXTURE_2D, 0);

    std::vector<float> uvs;
    uvs.reserve(model.vertex_count * 2);
    for (const ArtMesh& mesh : model.meshes)
        uvs.insert(uvs.end(), mesh.uvs.begin(), mesh.uvs.end());

    glBindVertexArray(vertex_array_.id());
    glBindBuffer(GL_ARRAY_BUFFER, uvs_.id());
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(uvs.size() * sizeof(float)), uvs.data(),
                 GL_STATIC_DRAW);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

    constexpr GLsizei stride = 3 * sizeof(float);
    glBindBuffer(GL_ARRAY_BUFFER, vertices_.id());
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, nullptr);
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 1, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(2 * sizeof(float)));
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices_.id());
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void ModelRenderer::draw(const ModelData& model, const Pose& pose, const MeshShader& shader,
                         const CanvasTransform& transform) {
    vertex_data_.resize(model.vertex_count * 3);
    for (const ArtMesh& mesh : model.meshes) {
        const std::size_t mesh_index = static_cast<std::size_t>(&mesh - model.meshes.data());
        for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
            const std::size_t at = mesh.first_vertex + v;
            vertex_data_[at * 3] = pose.positions[at * 2];
            vertex_data_[at * 3 + 1] = pose.positions[at * 2 + 1];
            vertex_data_[at * 3 + 2] = pose.opacities[mesh_index];
        }
    }

    // Consecutive meshes on the same texture become one draw call.
    struct Batch {
        std::size_t texture, first_index, index_count;
    };
    std::vector<Batch> batches;
    index_data_.clear();
    for (std::size_t m : drawing_order(pose)) {
        const ArtMesh& mesh = model.meshes[m];
        if (pose.opacities[m] <= 0.0f || mesh.triangles.empty())
            continue;
        if (batches.empty() || batches.back().texture != mesh.texture)
            batches.push_back({mesh.texture, index_data_.size(), 0});
        for (std::uint32_t index : mesh.triangles)
            index_data_.push_back(static_cast<std::uint32_t>(mesh.first_vertex) + index);
        batches.back().index_count += mesh.triangles.size();
    }

    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); // premultiplied alpha
    glUseProgram(shader.program());
    glUniform4f(shader.transform_location(), transform.scale_x, transform.scale_y,
                transform.offset_x, transform.offset_y);
    glBindVertexArray(vertex_array_.id());
    glBindBuffer(GL_ARRAY_BUFFER, vertices_.id());
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertex_data_.size() * sizeof(float)),
                 vertex_data_.data(), GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(index_data_.size() * sizeof(std::uint32_t)),
                 index_data_.data(), GL_STREAM_DRAW);
    glActiveTexture(GL_TEXTURE0);
    for (const Batch& batch : batches) {
        glBindTexture(GL_TEXTURE_2D, textures_[batch.texture].id());
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(batch.index_count), GL_UNSIGNED_INT,
                       reinterpret_cast<const void*>(batch.first_index * sizeof(std::uint32_t)));
    }
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
}

} // namespace puppet

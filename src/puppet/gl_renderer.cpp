/*
 * Compiles the mesh shader programs and draws one deformed model with them. MeshShaders links a
 * single vertex shader with #define variants of one fragment source, plus a mask-coverage program.
 * ModelRenderer uploads the textures, the static UVs and the vertex layout once, and finds the
 * distinct mask sets. Each draw fills interleaved vertex data and an index list (mask meshes
 * first, then visible meshes back to front), merges neighbours into batches, renders mask coverage
 * off screen and then draws the batches.
 */
#include "puppet/gl_renderer.hpp"

#include <algorithm>
#include <string>

#include "puppet/model_error.hpp"

namespace puppet {

namespace {

// Attribute locations must match the attribute() calls in the ModelRenderer constructor; location
// 1 (uv) is fed from the separate static UV buffer, the rest from the per-frame interleaved
// buffer.
constexpr const char* vertex_source = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in float opacity;
layout(location = 3) in vec3 multiply;
layout(location = 4) in vec3 screen;
uniform vec4 transform; // xy scale, zw offset
out vec2 frag_uv;
out float frag_opacity;
out vec3 frag_multiply;
out vec3 frag_screen;
void main() {
    gl_Position = vec4(position * transform.xy + transform.zw, 0.0, 1.0);
    frag_uv = uv;
    frag_opacity = opacity;
    frag_multiply = multiply;
    frag_screen = screen;
}
)";

// Textures hold premultiplied colour: the screen colour is weighted by alpha to stay premultiplied,
// and opacity scales all four channels. One source for the three drawing programs: COLOURED adds
// the multiply and screen colours, MASKED the clipping by a mask texture. With neutral colours
// (multiply 1, screen 0) the colour maths change nothing, to the bit, so the plain program draws
// the same pixels for less work.
constexpr const char* drawing_source = R"(
in vec2 frag_uv;
in float frag_opacity;
in vec3 frag_multiply;
in vec3 frag_screen;
uniform sampler2D art;
uniform sampler2D mask;
uniform int mask_mode;
uniform int mask_channel;
out vec4 colour;
void main() {
    vec4 texel = texture(art, frag_uv);
#ifdef COLOURED
    vec3 rgb = texel.rgb * frag_multiply;
    rgb = rgb + frag_screen * texel.a - rgb * frag_screen;
    colour = vec4(rgb, texel.a) * frag_opacity;
#else
    colour = texel * frag_opacity;
#endif
#ifdef MASKED
    float coverage = texelFetch(mask, ivec2(gl_FragCoord.xy), 0)[mask_channel];
    colour *= mask_mode == 1 ? coverage : 1.0 - coverage;
#endif
}
)";

// Writes the texel's alpha into all four channels; draw_masks uses glColorMask to keep only the
// channel of the set being drawn.
constexpr const char* masking_source = R"(
in vec2 frag_uv;
uniform sampler2D art;
out vec4 coverage;
void main() {
    coverage = vec4(texture(art, frag_uv).a);
}
)";

// The samplers are pointed at these units once, in link, so mesh textures must be bound while
// art_unit is the active unit.
constexpr GLint art_unit = 0;
constexpr GLint mask_unit = 1;
// So vertex 5 starts at float 45, and the stride is 36 bytes.
constexpr std::size_t floats_per_vertex = 9; // x, y, opacity, multiply rgb, screen rgb

// On failure it throws with up to 1023 characters of the info log, and c_str() cuts the log at its
// first null. The Shader handle deletes the shader as the exception unwinds.
gl::Shader compile(GLenum stage, const char* source) {
    gl::Shader shader(glCreateShader(stage));
    glShaderSource(shader.id(), 1, &source, nullptr);
    glCompileShader(shader.id());
    GLint ok = GL_FALSE;
    glGetShaderiv(shader.id(), GL_COMPILE_STATUS, &ok);
    if (!ok) {
        std::string log(1024, '\0');
        glGetShaderInfoLog(shader.id(), static_cast<GLsizei>(log.size()), nullptr, log.data());
        throw ModelError("a mesh shader does not compile: " + std::string(log.c_str()));
    }
    return shader;
}

// A program of the vertex shader and this fragment shader, compiled with these #defines.
MeshShaders::Program link(const char* fragment_source, const std::string& defines = "") {
    // The locations start at -1. A program that lacks a uniform (the mask ones outside the masked
    // program) gets -1 from glGetUniformLocation, and GL ignores glUniform calls at -1.
    MeshShaders::Program p{gl::Program(glCreateProgram()), -1, -1, -1};
    const gl::Shader vertex = compile(GL_VERTEX_SHADER, vertex_source);
    // #version must come first in the source, so the defines go after it.
    const std::string fragment_text = "#version 330 core\n" + defines + fragment_source;
    const gl::Shader fragment = compile(GL_FRAGMENT_SHADER, fragment_text.c_str());
    // The two Shader handles delete their shaders when link returns; GL keeps shaders attached to
    // a program alive until the program itself is deleted.
    glAttachShader(p.program.id(), vertex.id());
    glAttachShader(p.program.id(), fragment.id());
    glLinkProgram(p.program.id());
    GLint ok = GL_FALSE;
    glGetProgramiv(p.program.id(), GL_LINK_STATUS, &ok);
    if (!ok) {
        std::string log(1024, '\0');
        glGetProgramInfoLog(p.program.id(), static_cast<GLsizei>(log.size()), nullptr, log.data());
        throw ModelError("a mesh shader does not link: " + std::string(log.c_str()));
    }
    p.transform = glGetUniformLocation(p.program.id(), "transform");
    p.mask_mode = glGetUniformLocation(p.program.id(), "mask_mode");
    p.mask_channel = glGetUniformLocation(p.program.id(), "mask_channel");
    // glUniform acts on the program in use, so it is bound for setting the sampler units and
    // unbound after.
    glUseProgram(p.program.id());
    glUniform1i(glGetUniformLocation(p.program.id(), "art"), art_unit);
    glUniform1i(glGetUniformLocation(p.program.id(), "mask"), mask_unit);
    glUseProgram(0);
    return p;
}

void use(const MeshShaders::Program& p, const CanvasTransform& transform) {
    glUseProgram(p.program.id());
    glUniform4f(p.transform, transform.scale_x, transform.scale_y, transform.offset_x,
                transform.offset_y);
}

// Textures are premultiplied, so the source factor is ONE. Multiply gives dst * src + dst * (1 -
// src alpha), which leaves the destination unchanged where the source is transparent.
void set_blend(BlendMode mode) {
    switch (mode) {
    case BlendMode::normal:
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        break;
    case BlendMode::additive:
        glBlendFunc(GL_ONE, GL_ONE);
        break;
    case BlendMode::multiply:
        glBlendFunc(GL_DST_COLOR, GL_ONE_MINUS_SRC_ALPHA);
        break;
    }
}

// The offset is in bytes into the bound element buffer: first_index 10 starts 40 bytes in.
void draw_range(std::size_t first_index, std::size_t index_count) {
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(index_count), GL_UNSIGNED_INT,
                   reinterpret_cast<const void*>(first_index * sizeof(std::uint32_t)));
}

} // namespace

// The masked program always includes the colour maths too, so a masked mesh with neutral colours
// still pays for them.
MeshShaders::MeshShaders()
    : plain(link(drawing_source)), coloured(link(drawing_source, "#define COLOURED\n")),
      masked(link(drawing_source, "#define COLOURED\n#define MASKED\n")),
      masking(link(masking_source)) {}

// A mask takes precedence over neutral colours, since only the masked program clips.
const MeshShaders::Program& MeshShaders::drawing(bool neutral_colours, bool masked_mesh) const {
    return masked_mesh ? masked : neutral_colours ? plain : coloured;
}

// Example: a 1000 by 2000 canvas in an 800 by 800 viewport gives 0.4 pixels per unit (the height
// limits it), scale 0.001 both ways and offsets -0.5 and 1.0. Canvas x then runs from clip -0.5 to
// 0.5, and canvas y 0 lands at the top of clip space, 1.
CanvasTransform fit_canvas(float canvas_width, float canvas_height, int width, int height) {
    const float pixels_per_unit = std::min(width / canvas_width, height / canvas_height);
    const float sx = 2.0f * pixels_per_unit / static_cast<float>(width);
    const float sy = 2.0f * pixels_per_unit / static_cast<float>(height);
    // Canvas y grows downwards, clip space y upwards.
    return {sx, -sy, -0.5f * canvas_width * sx, 0.5f * canvas_height * sy};
}

// Each inner vector is one texture's mip chain, level 0 first; textures_ keeps the outer order, so
// ArtMesh::texture indexes it directly.
ModelRenderer::ModelRenderer(const ModelData& model,
                             const std::vector<std::vector<TextureImage>>& textures)
    : vertex_array_(gl::make_vertex_array()), uvs_(gl::make_buffer()), vertices_(gl::make_buffer()),
      indices_(gl::make_buffer()) {
    for (const std::vector<TextureImage>& levels : textures) {
        gl::Texture& texture = textures_.emplace_back(gl::make_texture());
        glBindTexture(GL_TEXTURE_2D, texture.id());
        // Unpack alignment is global state; it is set here so rows of RGBA8 texels, always a
        // multiple of four bytes, are read packed.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        for (std::size_t level = 0; level < levels.size(); ++level)
            glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), GL_RGBA8, levels[level].width,
                         levels[level].height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         levels[level].rgba.data());
        // One mipmap level, the nearest, filtered bilinearly: blending two levels doubles the
        // texel reads of every fragment, about a sixth of a frame's CPU on a software rasteriser,
        // for a difference seen only on close inspection of the outlines.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindTexture(GL_TEXTURE_2D, 0);

    mask_set_of_.resize(model.meshes.size());
    for (std::size_t m = 0; m < model.meshes.size(); ++m) {
        const std::vector<std::size_t>& masks = model.meshes[m].masks;
        if (masks.empty())
            continue;
        // Sets are compared as whole vectors, order included: two meshes masked by {3, 4} share
        // one set, while {4, 3} would get a set of its own.
        auto found = std::find(mask_sets_.begin(), mask_sets_.end(), masks);
        if (found == mask_sets_.end())
            found = mask_sets_.insert(mask_sets_.end(), masks);
        mask_set_of_[m] = static_cast<std::size_t>(found - mask_sets_.begin());
    }

    // The UVs are concatenated in mesh order, so vertex i reads its uv at floats 2i and 2i+1. This
    // lines up with the first_vertex offsets used for positions and indices only when the meshes
    // follow one another in that order.
    std::vector<float> uvs;
    uvs.reserve(model.vertex_count * 2);
    for (const ArtMesh& mesh : model.meshes)
        uvs.insert(uvs.end(), mesh.uvs.begin(), mesh.uvs.end());

    // Attribute pointers set while this vertex array is bound are stored in it, so draw need not
    // set them again.
    glBindVertexArray(vertex_array_.id());
    glBindBuffer(GL_ARRAY_BUFFER, uvs_.id());
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(uvs.size() * sizeof(float)), uvs.data(),
                 GL_STATIC_DRAW);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

    constexpr GLsizei stride = floats_per_vertex * sizeof(float);
    const auto attribute = [](GLuint location, GLint size, std::size_t offset) {
        glEnableVertexAttribArray(location);
        glVertexAttribPointer(location, size, GL_FLOAT, GL_FALSE, stride,
                              reinterpret_cast<const void*>(offset * sizeof(float)));
    };
    glBindBuffer(GL_ARRAY_BUFFER, vertices_.id());
    attribute(0, 2, 0); // position
    attribute(2, 1, 2); // opacity
    attribute(3, 3, 3); // multiply colour
    attribute(4, 3, 6); // screen colour
    // The element buffer binding belongs to the vertex array, so it is bound before the vertex
    // array is unbound; the array-buffer binding does not belong to it and is reset afterwards.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices_.id());
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Keeps one RGBA target per four mask sets at the viewport size, so 5 sets need 2 targets. Any
// change of size or count rebuilds all of them.
void ModelRenderer::ensure_mask_targets(int width, int height) {
    const std::size_t needed = (mask_sets_.size() + 3) / 4;
    if (mask_targets_.size() == needed && mask_width_ == width && mask_height_ == height)
        return;
    GLint bound = 0;
    // Saves the draw framebuffer binding so the caller's binding can be restored once the targets
    // are set up.
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    mask_targets_.clear();
    for (std::size_t i = 0; i < needed; ++i) {
        MaskTarget target{gl::make_texture(), gl::make_framebuffer()};
        glActiveTexture(GL_TEXTURE0 + mask_unit);
        glBindTexture(GL_TEXTURE_2D, target.texture.id());
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.framebuffer.id());
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                               target.texture.id(), 0);
        if (glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            throw ModelError("a mask framebuffer is incomplete");
        mask_targets_.push_back(std::move(target));
    }
    glActiveTexture(GL_TEXTURE0 + art_unit);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(bound));
    mask_width_ = width;
    mask_height_ = height;
}

// Renders the coverage of every mask set into its channel, then returns to the framebuffer that
// was bound.
void ModelRenderer::draw_masks(const ModelData& model, const std::vector<Range>& mask_ranges,
                               const MeshShaders& shaders, const CanvasTransform& transform,
                               int width, int height) {
    ensure_mask_targets(width, height);
    GLint bound = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    // Mask meshes write coverage whatever their winding.
    glDisable(GL_CULL_FACE);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); // coverage adds up like paint
    use(shaders.masking, transform);
    for (std::size_t set = 0; set < mask_sets_.size(); ++set) {
        const std::size_t channel = set % 4;
        // The colour mask is opened before the clear because glClear honours it. Each target is
        // cleared once, when its first channel comes up.
        if (channel == 0) {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, mask_targets_[set / 4].framebuffer.id());
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        glColorMask(channel == 0, channel == 1, channel == 2, channel == 3);
        // All meshes of a set go into the same channel, so their coverages combine.
        for (std::size_t mask : mask_sets_[set]) {
            glBindTexture(GL_TEXTURE_2D, textures_[model.meshes[mask].texture].id());
            draw_range(mask_ranges[mask].first_index, mask_ranges[mask].index_count);
        }
    }
    // Reopens all channels so the main pass writes full colour.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(bound));
}

void ModelRenderer::draw(const ModelData& model, const DeformedModel& deformed,
                         const MeshShaders& shaders, const CanvasTransform& transform, int width,
                         int height) {
    // Opacity and the two colours are per mesh and are copied into each of its vertices, so meshes
    // can share a draw call.
    vertex_data_.resize(model.vertex_count * floats_per_vertex);
    for (std::size_t m = 0; m < model.meshes.size(); ++m) {
        const ArtMesh& mesh = model.meshes[m];
        const Colour multiply = deformed.multiply_colours[m], screen = deformed.screen_colours[m];
        for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
            const std::size_t at = mesh.first_vertex + v;
            float* out = vertex_data_.data() + at * floats_per_vertex;
            out[0] = deformed.positions[at * 2];
            out[1] = deformed.positions[at * 2 + 1];
            out[2] = deformed.opacities[m];
            out[3] = multiply.r, out[4] = multiply.g, out[5] = multiply.b;
            out[6] = screen.r, out[7] = screen.g, out[8] = screen.b;
        }
    }

    // Every mesh that serves as a mask gets its triangles first, drawn from there when needed.
    index_data_.clear();
    // A count of 0 marks a mask mesh that has not been appended yet, so each mask mesh is appended
    // once, however many meshes it masks.
    std::vector<Range> mask_ranges(model.meshes.size(), Range{0, 0});
    const auto append = [&](const ArtMesh& mesh) {
        const Range range{index_data_.size(), mesh.triangles.size()};
        // Mesh triangle indices are local, so they are offset by first_vertex into the shared
        // vertex buffer.
        for (std::uint32_t index : mesh.triangles)
            index_data_.push_back(static_cast<std::uint32_t>(mesh.first_vertex) + index);
        return range;
    };
    for (const ArtMesh& mesh : model.meshes)
        for (std::size_t mask : mesh.masks)
            if (mask_ranges[mask].index_count == 0)
                mask_ranges[mask] = append(model.meshes[mask]);

    // Then the visible meshes, back to front. Neighbours that share every piece of GL state and
    // need no mask become one draw call.
    struct Batch {
        const ArtMesh* mesh; // the first; its texture, blend, culling and masks hold for all
        const MeshShaders::Program* program;
        Range range;
    };
    std::vector<Batch> batches;
    for (std::size_t m : drawing_order(deformed)) {
        const ArtMesh& mesh = model.meshes[m];
        // Invisible and empty meshes get no indices and no batch.
        if (deformed.opacities[m] <= 0.0f || mesh.triangles.empty())
            continue;
        const Range range = append(mesh);
        // The comparison is exact: a colour that differs from 1 or 0 by any amount takes the
        // coloured program.
        const bool neutral = deformed.multiply_colours[m] == Colour{1.0f, 1.0f, 1.0f} &&
                             deformed.screen_colours[m] == Colour{0.0f, 0.0f, 0.0f};
        const MeshShaders::Program* program = &shaders.drawing(neutral, !mesh.masks.empty());
        const Batch* last = batches.empty() ? nullptr : &batches.back();
        // append places each visible mesh's indices right after the previous one's, so merging
        // only needs to add the count. Example: three neighbouring unmasked meshes with the same
        // program, texture, blend and sidedness become one draw.
        if (last && last->mesh->masks.empty() && mesh.masks.empty() && last->program == program &&
            last->mesh->texture == mesh.texture && last->mesh->blend == mesh.blend &&
            last->mesh->double_sided == mesh.double_sided)
            batches.back().range.index_count += range.index_count;
        else
            batches.push_back({&mesh, program, range});
    }

    glViewport(0, 0, width, height);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glEnable(GL_BLEND);
    glFrontFace(GL_CCW); // counter-clockwise on screen faces the viewer
    glCullFace(GL_BACK);
    glActiveTexture(GL_TEXTURE0 + art_unit);
    glBindVertexArray(vertex_array_.id());
    glBindBuffer(GL_ARRAY_BUFFER, vertices_.id());
    // The buffers are refilled each frame. The element upload goes to indices_ because that buffer
    // is bound in the vertex array bound just before.
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertex_data_.size() * sizeof(float)),
                 vertex_data_.data(), GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(index_data_.size() * sizeof(std::uint32_t)),
                 index_data_.data(), GL_STREAM_DRAW);
    // Masks are drawn after the upload because they draw from these buffers, and before any batch
    // so the main pass stays in one framebuffer.
    if (!mask_sets_.empty())
        draw_masks(model, mask_ranges, shaders, transform, width, height);
    const MeshShaders::Program* in_use = nullptr;
    for (const Batch& batch : batches) {
        const ArtMesh& mesh = *batch.mesh;
        // batch.mesh points into model.meshes, so the pointer difference gives the mesh's index.
        const std::size_t mesh_index = static_cast<std::size_t>(&mesh - model.meshes.data());
        if (batch.program != in_use) {
            in_use = batch.program;
            use(*in_use, transform);
        }
        // Only masked batches set the mask uniforms. A masked batch is never merged, so its first
        // mesh's set is the batch's set. For example, set 6 reads texture 1, channel 2.
        if (const auto set = mask_set_of_[mesh_index]) {
            glActiveTexture(GL_TEXTURE0 + mask_unit);
            glBindTexture(GL_TEXTURE_2D, mask_targets_[*set / 4].texture.id());
            glActiveTexture(GL_TEXTURE0 + art_unit);
            glUniform1i(in_use->mask_channel, static_cast<GLint>(*set % 4));
            // Mode 2 makes the shader use 1 - coverage, so the mesh draws outside the mask.
            glUniform1i(in_use->mask_mode, mesh.invert_mask ? 2 : 1);
        }
        set_blend(mesh.blend);
        if (mesh.double_sided)
            glDisable(GL_CULL_FACE);
        else
            glEnable(GL_CULL_FACE);
        // The art unit is the active one here: it was set before the loop and is restored after
        // the mask texture is bound.
        glBindTexture(GL_TEXTURE_2D, textures_[mesh.texture].id());
        draw_range(batch.range.first_index, batch.range.index_count);
    }
    glDisable(GL_CULL_FACE);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
}

} // namespace puppet

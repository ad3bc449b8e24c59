#pragma once
// Draws a posed model with GL 3.3 core. Lives on the render thread, inside one context.

#include <cstdint>
#include <vector>

#include "puppet/gl_handles.hpp"
#include "puppet/model_data.hpp"

namespace puppet {

// The library-wide GL state that glInit makes and dispose frees: the shader program.
class MeshShader {
  public:
    MeshShader();

    [[nodiscard]] GLuint program() const { return program_.id(); }
    [[nodiscard]] GLint transform_location() const { return transform_; }

  private:
    gl::Program program_;
    GLint transform_;
};

// Maps canvas units to clip space: clip = position * scale + offset.
struct CanvasTransform {
    float scale_x, scale_y, offset_x, offset_y;
};

// Fits the whole canvas into a viewport, centred, keeping its aspect.
[[nodiscard]] CanvasTransform fit_canvas(float canvas_width, float canvas_height, int width,
                                         int height);

// One model's GL objects: its textures and vertex buffers. Made once, after loading.
class ModelRenderer {
  public:
    explicit ModelRenderer(const ModelData& model);

    void draw(const ModelData& model, const Pose& pose, const MeshShader& shader,
              const CanvasTransform& transform);

  private:
    std::vector<gl::Texture> textures_;
    gl::VertexArray vertex_array_;
    gl::Buffer uvs_;      // static: u, v per vertex of every mesh
    gl::Buffer vertices_; // per frame: x, y, opacity per vertex
    gl::Buffer indices_;  // per frame: every visible triangle, back to front
    std::vector<float> vertex_data_;
    std::vector<std::uint32_t> index_data_;
};

} // namespace puppet

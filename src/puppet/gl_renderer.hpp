#pragma once
// Draws a deformed model with GL 3.3 core. Lives on the render thread, inside one context.

#include <cstdint>
#include <optional>
#include <vector>

#include "puppet/deform.hpp"
#include "puppet/gl_handles.hpp"
#include "puppet/model_data.hpp"

namespace puppet {

// The library-wide GL state that glInit makes and dispose frees: the shader programs.
//
// A software rasteriser runs every instruction of a fragment shader for every fragment, the
// branches not taken included, so the common cases get programs of their own without the work
// they would skip: most meshes have neutral colours and no mask.
class MeshShaders {
  public:
    MeshShaders();

    struct Program {
        gl::Program program;
        GLint transform;
        GLint mask_mode;    // masked program only: 1 inside, 2 outside
        GLint mask_channel; // masked program only: which channel of the mask texture
    };
    Program plain;    // textured and faded
    Program coloured; // textured, faded, with multiply and screen colours
    Program masked;   // the same as coloured, and clipped by the mask texture
    Program masking;  // writes the texture's coverage into a channel of a mask texture

    // The cheapest drawing program that draws a mesh with these colours and mask right.
    [[nodiscard]] const Program& drawing(bool neutral_colours, bool masked_mesh) const;
};

// Maps canvas units to clip space: clip = position * scale + offset.
struct CanvasTransform {
    float scale_x, scale_y, offset_x, offset_y;
};

// Fits the whole canvas into a viewport, centred, keeping its aspect.
[[nodiscard]] CanvasTransform fit_canvas(float canvas_width, float canvas_height, int width,
                                         int height);

// One model's GL objects: its textures, vertex buffers and mask textures. Made once, after
// loading; draws into whatever framebuffer is bound.
//
// Masks: every distinct set of mask meshes gets one channel of an RGBA mask texture (four sets a
// texture). Each frame renders all of them first, in one pass per texture, so the main pass never
// switches framebuffers halfway (which costs a whole extra pass on a software rasteriser).
class ModelRenderer {
  public:
    // Uploads the textures as load_textures gives them.
    ModelRenderer(const ModelData& model, const std::vector<std::vector<TextureImage>>& textures);

    void draw(const ModelData& model, const DeformedModel& deformed, const MeshShaders& shaders,
              const CanvasTransform& transform, int width, int height);

  private:
    struct Range {
        std::size_t first_index, index_count;
    };
    struct MaskTarget {
        gl::Texture texture;
        gl::Framebuffer framebuffer;
    };
    void ensure_mask_targets(int width, int height);
    void draw_masks(const ModelData& model, const std::vector<Range>& mask_ranges,
                    const MeshShaders& shaders, const CanvasTransform& transform, int width,
                    int height);

    std::vector<gl::Texture> textures_;
    gl::VertexArray vertex_array_;
    gl::Buffer uvs_;      // static: u, v per vertex of every mesh
    gl::Buffer vertices_; // per frame: x, y, opacity, multiply rgb, screen rgb per vertex
    gl::Buffer indices_;  // per frame: the mask meshes, then every visible mesh back to front
    std::vector<std::vector<std::size_t>> mask_sets_;     // distinct sets of mask meshes
    std::vector<std::optional<std::size_t>> mask_set_of_; // per mesh: its mask set, if masked
    std::vector<MaskTarget> mask_targets_;                // one per four mask sets
    int mask_width_ = 0, mask_height_ = 0;
    std::vector<float> vertex_data_;
    std::vector<std::uint32_t> index_data_;
};

} // namespace puppet

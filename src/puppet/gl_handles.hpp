/*
 * Wraps GL object names in move-only owners, with one deleter type per object kind and make_
 * helpers that each ask GL for a single name. A Handle holding 0 owns nothing. Moving hands the
 * name over and leaves 0 behind, so each name is deleted once, by whichever owner holds it last.
 */
#pragma once
// Move-only owners of GL object names. A handle must die while its context is still current on the
// thread that made it; the owners in this program are all destroyed before the context is.

#include <GL/gl.h>
#include <GL/glext.h>
#include <utility>

namespace puppet::gl {

template <typename Deleter> class Handle {
  public:
    Handle() = default;
    explicit Handle(GLuint id) : id_(id) {}
    Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    // Deletes the name this handle holds before taking the other's; the self check keeps a
    // self-move from deleting the very name it would then keep.
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    [[nodiscard]] GLuint id() const { return id_; }

  private:
    // std::exchange zeroes the id before the deleter runs, so the handle never goes on holding a
    // deleted name.
    void reset() {
        if (id_ != 0)
            Deleter{}(std::exchange(id_, 0));
    }
    GLuint id_ = 0;
};

struct DeleteTexture {
    void operator()(GLuint id) const { glDeleteTextures(1, &id); }
};
struct DeleteBuffer {
    void operator()(GLuint id) const { glDeleteBuffers(1, &id); }
};
struct DeleteVertexArray {
    void operator()(GLuint id) const { glDeleteVertexArrays(1, &id); }
};
struct DeleteFramebuffer {
    void operator()(GLuint id) const { glDeleteFramebuffers(1, &id); }
};
struct DeleteRenderbuffer {
    void operator()(GLuint id) const { glDeleteRenderbuffers(1, &id); }
};
struct DeleteShader {
    void operator()(GLuint id) const { glDeleteShader(id); }
};
struct DeleteProgram {
    void operator()(GLuint id) const { glDeleteProgram(id); }
};

using Texture = Handle<DeleteTexture>;
using Buffer = Handle<DeleteBuffer>;
using VertexArray = Handle<DeleteVertexArray>;
using Framebuffer = Handle<DeleteFramebuffer>;
using Renderbuffer = Handle<DeleteRenderbuffer>;
using Shader = Handle<DeleteShader>;
using Program = Handle<DeleteProgram>;

// Generate is a glGen function passed as a template argument and asked for one name. Shaders and
// programs get no helper; they come from glCreateShader and glCreateProgram and are wrapped
// directly.
template <typename H, auto Generate> [[nodiscard]] H make() {
    GLuint id = 0;
    Generate(1, &id);
    return H(id);
}
[[nodiscard]] inline Texture make_texture() {
    return make<Texture, glGenTextures>();
}
[[nodiscard]] inline Buffer make_buffer() {
    return make<Buffer, glGenBuffers>();
}
[[nodiscard]] inline VertexArray make_vertex_array() {
    return make<VertexArray, glGenVertexArrays>();
}
[[nodiscard]] inline Framebuffer make_framebuffer() {
    return make<Framebuffer, glGenFramebuffers>();
}
[[nodiscard]] inline Renderbuffer make_renderbuffer() {
    return make<Renderbuffer, glGenRenderbuffers>();
}

} // namespace puppet::gl

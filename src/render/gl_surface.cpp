#include "render/gl_surface.hpp"

#include <cstdlib>

namespace kelvaro {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw RenderError(what + ": " + SDL_GetError());
}

} // namespace

void prefer_one_rasteriser_thread() {
    setenv("LP_NUM_THREADS", "0", /*overwrite=*/0);
}

SdlVideo::SdlVideo() {
    // Ctrl+C and SIGTERM must end the whole process, not post a quit event to the render loop.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The window is never shown, so without an X display the offscreen driver (EGL) will do; this
    // also keeps SDL from probing Wayland, which complains on standard error when it is absent.
    // An SDL_VIDEODRIVER set by the user still wins over this default.
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11,offscreen", SDL_HINT_DEFAULT);
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        fail("cannot initialise SDL video");
}

SdlVideo::~SdlVideo() {
    SDL_Quit();
}

GlWindow::GlWindow(const char* title, int width, int height) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // Only colour is drawn: no depth or stencil buffers to keep and swap.
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    window_ = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width,
                               height, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window_)
        fail("cannot create the window");
    context_ = SDL_GL_CreateContext(window_);
    if (!context_) {
        SDL_DestroyWindow(window_);
        fail("cannot create a GL 3.3 core context");
    }
}

GlWindow::~GlWindow() {
    SDL_GL_DeleteContext(context_);
    SDL_DestroyWindow(window_);
}

OffscreenTarget::OffscreenTarget(int width, int height)
    : width_(width), height_(height), colour_(puppet::gl::make_renderbuffer()),
      framebuffer_(puppet::gl::make_framebuffer()) {
    glBindRenderbuffer(GL_RENDERBUFFER, colour_.id());
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_.id());
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_.id());
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        throw RenderError("the off-screen framebuffer is incomplete (status " +
                          std::to_string(status) + ")");
}

void OffscreenTarget::bind_for_drawing() const {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_.id());
}

void OffscreenTarget::present_to_window() const {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_.id());
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
}

void OffscreenTarget::bind_for_reading() const {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_.id());
}

} // namespace kelvaro

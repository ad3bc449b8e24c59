#pragma once
// The render thread's window system objects: SDL's video subsystem, a hidden window with its GL
// context, and the off-screen framebuffer that every frame is drawn into and read back from.

#include <SDL2/SDL.h>

#include <stdexcept>
#include <string>

#include "puppet/gl_handles.hpp"

namespace kelvaro {

// A failure of SDL or GL on the render thread.
class RenderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Asks Mesa's software rasteriser (llvmpipe) to draw on the calling GL thread alone, unless
// LP_NUM_THREADS is set already: its helper threads make a frame a little sooner (8.6 against
// 10.3 ms on two cores) but cost a third more CPU in all, and Kelvaro runs beside heavier work.
// Other drivers ignore it. Call before any other thread exists: it changes the environment.
void prefer_one_rasteriser_thread();

// SDL's video subsystem, from SDL_Init to SDL_Quit.
class SdlVideo {
  public:
    SdlVideo();
    ~SdlVideo();
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;
};

// A hidden, double-buffered window with a GL 3.3 core context, current on the creating thread.
class GlWindow {
  public:
    GlWindow(const char* title, int width, int height);
    ~GlWindow();
    GlWindow(const GlWindow&) = delete;
    GlWindow& operator=(const GlWindow&) = delete;

    void swap() { SDL_GL_SwapWindow(window_); }
    void set_title(const char* title) { SDL_SetWindowTitle(window_, title); }

  private:
    SDL_Window* window_;
    SDL_GLContext context_;
};

// A width x height RGBA8 colour target with a stencil buffer, for drawing and reading back: the
// default framebuffer's back buffer is undefined after a swap.
class OffscreenTarget {
  public:
    OffscreenTarget(int width, int height);

    void bind_for_drawing() const;
    // Copies the image to the window's back buffer, so a visible window would show it too.
    void present_to_window() const;
    void bind_for_reading() const;

  private:
    int width_;
    int height_;
    puppet::gl::Renderbuffer colour_;
    puppet::gl::Framebuffer framebuffer_;
};

} // namespace kelvaro

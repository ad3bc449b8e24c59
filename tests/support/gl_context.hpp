#pragma once
// One hidden window and GL context for a whole GL test binary, current on the test thread, with
// the model runtime initialised and a 512 x 512 off-screen target bound.

#include <memory>

#include <gtest/gtest.h>

#include "puppet/lapp_model.hpp"
#include "render/frame_capture.hpp"
#include "render/gl_surface.hpp"

namespace test {

class GlContext : public ::testing::Environment {
  public:
    void SetUp() override {
        video_ = std::make_unique<kelvaro::SdlVideo>();
        puppet::init();
        window_ = std::make_unique<kelvaro::GlWindow>("Kelvaro tests", kelvaro::frame_size,
                                                      kelvaro::frame_size);
        puppet::glInit();
        target_ =
            std::make_unique<kelvaro::OffscreenTarget>(kelvaro::frame_size, kelvaro::frame_size);
        target_->bind_for_drawing();
        target_->bind_for_reading();
    }
    void TearDown() override {
        target_.reset();
        puppet::dispose();
        window_.reset();
        video_.reset();
    }

  private:
    std::unique_ptr<kelvaro::SdlVideo> video_;
    std::unique_ptr<kelvaro::GlWindow> window_;
    std::unique_ptr<kelvaro::OffscreenTarget> target_;
};

} // namespace test

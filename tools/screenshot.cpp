// Renders a model with the real renderer into a PNG, with parameters set from the command line:
//   screenshot Haru.model3.json out.png ParamMouthOpenY=1 ParamEyeLOpen=0

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "avatar_state.hpp"
#include "puppet/lapp_model.hpp"
#include "render/frame_capture.hpp"
#include "render/gl_surface.hpp"

// Renders one frame of a model into a PNG. The setup runs in this order: SDL video, the puppet
// library, a GL window, the puppet GL setup, then an offscreen target bound for both drawing and
// reading. Each argument after the output path is split at its first '=' and its value is parsed
// with std::stod, so an unreadable number throws, is printed, and ends the run with exit code 1.
// Fewer than two arguments give exit code 2. GL hands back rows bottom-up, so the image is flipped
// vertically and turned from RGB into OpenCV's BGR order before it is written.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: screenshot <model3.json> <out.png> [ParamId=value ...]\n";
        return 2;
    }
    try {
        constexpr int size = kelvaro::frame_size;
        const kelvaro::SdlVideo video;
        puppet::init();
        kelvaro::GlWindow window("Kelvaro screenshot", size, size);
        puppet::glInit();
        const kelvaro::OffscreenTarget target(size, size);
        target.bind_for_drawing();
        target.bind_for_reading();
        {
            puppet::LAppModel model;
            model.LoadModelJson(argv[1]);
            model.Resize(size, size);
            puppet::clearBuffer();
            for (int i = 3; i < argc; ++i) {
                const std::string setting = argv[i];
                const auto equals = setting.find('=');
                model.SetParameterValue(setting.substr(0, equals),
                                        std::stod(setting.substr(equals + 1)), 1.0);
            }
            model.Update();
            model.Draw();
        }
        std::vector<std::uint8_t> rgb(size * size * 3);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, size, size, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        cv::Mat image(size, size, CV_8UC3, rgb.data()), upright, bgr;
        cv::flip(image, upright, 0);
        cv::cvtColor(upright, bgr, cv::COLOR_RGB2BGR);
        cv::imwrite(argv[2], bgr);
        puppet::dispose();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}

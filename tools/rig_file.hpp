#pragma once
// A rig file: the few things about a character that its art cannot say, or says otherwise than
// the rig would guess. JSON, beside the art as NAME.rig.json (docs/your-character.md):
//
//   {
//     "pivots": {"head-pivot": [512, 700], "face-centre": [512, 460]},
//     "depths": {"HairFront": 0.1, "HairSide": 0.06, "HairBack": -0.15},
//     "sway": 1.3,
//     "layers": {"Specs": "head", "Fringe": "HairFront", "Eyeball left": "EyeWhiteL"}
//   }
//
// Every member is optional. Pivots are canvas points and win over the guides; depths are how far
// each hair group stands in front of the face (negative: behind), in face widths; sway scales how
// far hair swings; layers says which part a layer plays: a convention name, a hair group, or
// "head" or "body" for a layer that only follows one of them.

#include <filesystem>
#include <map>
#include <string>

#include <opencv2/core.hpp>

namespace rig {

struct RigFile {
    std::map<std::string, cv::Point2d> pivots;
    std::map<std::string, double> depths;
    double sway = 1;
    std::map<std::string, std::string> layers; // art layer -> the part it plays
};

// Reads and checks a rig file. Throws std::runtime_error (puppet::ModelError) naming the file and,
// for JSON that does not parse, the line and column; for a wrong member, its path
// ("/depths/HairTop").
RigFile read_rig_file(const std::filesystem::path& file);

} // namespace rig

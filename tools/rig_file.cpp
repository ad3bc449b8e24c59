#include "rig_file.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace rig {

namespace {

const std::set<std::string> kPivots = {"head-pivot", "face-centre"};
const std::set<std::string> kHairGroups = {"HairFront", "HairSide", "HairBack"};

} // namespace

RigFile read_rig_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error(file.string() + ": cannot read the rig file");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    rapidjson::Document json;
    json.Parse(text.c_str(), text.size());
    if (json.HasParseError()) {
        const auto at = text.begin() + std::ptrdiff_t(json.GetErrorOffset());
        const auto line_start = std::find(std::make_reverse_iterator(at), text.rend(), '\n');
        throw std::runtime_error(file.string() + ":" +
                                 std::to_string(1 + std::count(text.begin(), at, '\n')) + ":" +
                                 std::to_string(1 + std::distance(line_start.base(), at)) +
                                 ": not valid JSON: " + GetParseError_En(json.GetParseError()));
    }
    const auto fail = [&](const std::string& path, const std::string& problem) {
        throw std::runtime_error(file.string() + ": " + path + ": " + problem);
    };
    if (!json.IsObject())
        fail("/", "expected an object");

    RigFile rig;
    for (const auto& member : json.GetObject()) {
        const std::string key = member.name.GetString(), path = "/" + key;
        const rapidjson::Value& value = member.value;
        if (key == "sway") {
            if (!value.IsNumber() || value.GetDouble() < 0)
                fail(path, "expected a number, 0 or more");
            rig.sway = value.GetDouble();
            continue;
        }
        if (key != "pivots" && key != "depths" && key != "layers")
            fail(path, "not a member of a rig file (pivots, depths, sway, layers)");
        if (!value.IsObject())
            fail(path, "expected an object");
        for (const auto& entry : value.GetObject()) {
            const std::string name = entry.name.GetString(), at = path + "/" + name;
            const rapidjson::Value& v = entry.value;
            if (key == "pivots") {
                if (!kPivots.contains(name))
                    fail(at, "not a pivot (head-pivot, face-centre)");
                if (!v.IsArray() || v.Size() != 2 || !v[0].IsNumber() || !v[1].IsNumber())
                    fail(at, "expected [x, y]");
                rig.pivots[name] = {v[0].GetDouble(), v[1].GetDouble()};
            } else if (key == "depths") {
                if (!kHairGroups.contains(name))
                    fail(at, "not a hair group (HairFront, HairSide, HairBack)");
                if (!v.IsNumber())
                    fail(at, "expected a number");
                rig.depths[name] = v.GetDouble();
            } else {
                if (!v.IsString())
                    fail(at, "expected the part it plays, as a string");
                rig.layers[name] = v.GetString();
            }
        }
    }
    return rig;
}

} // namespace rig

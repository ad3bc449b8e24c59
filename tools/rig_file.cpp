#include "rig_file.hpp"

#include <set>

#include "puppet/json_reader.hpp"

namespace rig {

namespace {

const std::set<std::string> kPivots = {"head-pivot", "face-centre"};
const std::set<std::string> kHairGroups = {"HairFront", "HairSide", "HairBack"};

} // namespace

// Read with the model runtime's JSON reader, so that a rig file's errors read like a model file's:
// the file, then the line and column or the path of the bad value.
RigFile read_rig_file(const std::filesystem::path& file) {
    const puppet::JsonFile json(file);
    const puppet::JsonNode root = json.root();
    RigFile rig;
    for (const std::string& key : root.member_names()) {
        const puppet::JsonNode value = root[key];
        if (key == "sway") {
            rig.sway = value.number();
            if (rig.sway < 0)
                value.fail("expected a number, 0 or more");
        } else if (key == "pivots") {
            for (const std::string& name : value.member_names()) {
                const puppet::JsonNode point = value[name];
                if (!kPivots.contains(name))
                    point.fail("not a pivot (head-pivot, face-centre)");
                if (point.size() != 2)
                    point.fail("expected [x, y]");
                rig.pivots[name] = {point[std::size_t{0}].number(), point[1].number()};
            }
        } else if (key == "depths") {
            for (const std::string& name : value.member_names()) {
                if (!kHairGroups.contains(name))
                    value[name].fail("not a hair group (HairFront, HairSide, HairBack)");
                rig.depths[name] = value[name].number();
            }
        } else if (key == "layers") {
            for (const std::string& name : value.member_names())
                rig.layers[name] = value[name].string();
        } else {
            value.fail("not a member of a rig file (pivots, depths, sway, layers)");
        }
    }
    return rig;
}

} // namespace rig

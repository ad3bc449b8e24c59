// The sample character's animation side files: idle motions, expressions and hair physics.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "model_builder.hpp"
#include "side_files.hpp"

namespace sample {

namespace {

using gen::JsonWriter;

void number(JsonWriter& w, double v, int decimals = 3) {
    gen::write_number(w, v, decimals);
}

void member(JsonWriter& w, const char* key, double v, int decimals = 3) {
    w.Key(key);
    number(w, v, decimals);
}

void member(JsonWriter& w, const char* key, const std::string& v) {
    w.Key(key);
    w.String(v.c_str());
}

void layout(JsonWriter& w) {
    w.SetIndent(' ', 2);
    w.SetFormatOptions(rapidjson::kFormatSingleLineArray);
}

// ---------------------------------------------------------------------------------------------
// Motions

struct Key {
    double time, value;
};

struct Curve {
    std::string id; // a parameter
    std::vector<Key> keys;
};

struct Motion {
    std::string file;
    double duration;
    std::vector<Curve> curves;
};

// Slopes for a smooth curve through the keys that never overshoots them: level at both ends
// (so a looping motion joins itself smoothly) and at every turning point.
std::vector<double> slopes(const std::vector<Key>& k) {
    std::vector<double> m(k.size(), 0.0);
    for (std::size_t i = 1; i + 1 < k.size(); ++i) {
        const double before = (k[i].value - k[i - 1].value) / (k[i].time - k[i - 1].time);
        const double after = (k[i + 1].value - k[i].value) / (k[i + 1].time - k[i].time);
        if (before * after <= 0)
            continue;
        const double through = (k[i + 1].value - k[i - 1].value) / (k[i + 1].time - k[i - 1].time);
        const double limit = 3 * std::min(std::abs(before), std::abs(after));
        m[i] = std::clamp(through, -limit, limit);
    }
    return m;
}

// Bezier handles sit at a third and two thirds of each segment's time, so the curve's parameter
// is its time.
std::vector<double> segments(const Curve& curve) {
    const std::vector<Key>& k = curve.keys;
    const std::vector<double> m = slopes(k);
    std::vector<double> out = {k[0].time, k[0].value};
    for (std::size_t i = 1; i < k.size(); ++i) {
        const double third = (k[i].time - k[i - 1].time) / 3;
        out.insert(out.end(),
                   {1, k[i - 1].time + third, k[i - 1].value + m[i - 1] * third, k[i].time - third,
                    k[i].value - m[i] * third, k[i].time, k[i].value});
    }
    return out;
}

std::string motion_json(const Motion& motion) {
    std::size_t segment_count = 0, point_count = 0;
    for (const Curve& c : motion.curves) {
        segment_count += c.keys.size() - 1;
        point_count += 1 + 3 * (c.keys.size() - 1);
    }
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    layout(w);
    w.StartObject();
    w.Key("Version");
    w.Int(3);
    w.Key("Meta");
    w.StartObject();
    member(w, "Duration", motion.duration);
    member(w, "Fps", 30);
    w.Key("Loop");
    w.Bool(true);
    w.Key("AreBeziersRestricted");
    w.Bool(true);
    member(w, "FadeInTime", 0.6);
    member(w, "FadeOutTime", 0.6);
    member(w, "CurveCount", double(motion.curves.size()));
    member(w, "TotalSegmentCount", double(segment_count));
    member(w, "TotalPointCount", double(point_count));
    member(w, "UserDataCount", 0);
    member(w, "TotalUserDataSize", 0);
    w.EndObject();
    w.Key("Curves");
    w.StartArray();
    for (const Curve& c : motion.curves) {
        w.StartObject();
        member(w, "Target", std::string("Parameter"));
        member(w, "Id", c.id);
        w.Key("Segments");
        w.StartArray();
        for (double v : segments(c))
            number(w, v);
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return buffer.GetString();
}

// Idle motions, each of its own character, that start and end at rest so that they loop and
// follow one another without a jump. Between its moves the head holds still for a while, as a
// person's does. They turn the head and body and lift the brows; the eyes move only where a glance
// is the point, since eye darts move them the rest of the time. None touches the mouth: that is
// the clients'.
std::vector<Motion> idle_motions() {
    return {
        // A look to one side, a pause, a look to the other, a pause, and back.
        {"motions/Idle_LookAround.motion3.json",
         8.0,
         {
             {"ParamAngleX",
              {{0, 0}, {0.4, 0}, {0.9, 11}, {2.7, 11}, {3.3, -10}, {5.3, -10}, {6.0, 0}, {8, 0}}},
             {"ParamAngleY",
              {{0, 0}, {1.0, 2}, {2.7, 2}, {3.5, -1.5}, {5.3, -1.5}, {6.1, 0}, {8, 0}}},
             {"ParamAngleZ", {{0, 0}, {1.0, -2}, {2.7, -2}, {3.5, 2}, {5.3, 2}, {6.1, 0}, {8, 0}}},
             {"ParamBodyAngleX",
              {{0, 0}, {1.6, 3}, {2.7, 3}, {4.2, -3}, {5.3, -3}, {6.6, 0}, {8, 0}}},
             {"ParamEyeBallX",
              {{0, 0},
               {0.4, 0},
               {0.7, 0.35},
               {2.7, 0.3},
               {3.2, -0.35},
               {5.3, -0.3},
               {5.8, 0},
               {8, 0}}},
         }},
        // The eyes flick aside, the head half follows, holds, and both come back.
        {"motions/Idle_Glance.motion3.json",
         6.0,
         {
             {"ParamEyeBallX", {{0, 0}, {0.6, 0}, {0.8, -0.65}, {2.6, -0.6}, {2.8, 0}, {6, 0}}},
             {"ParamEyeBallY", {{0, 0}, {0.6, 0}, {0.8, -0.15}, {2.6, -0.15}, {2.8, 0}, {6, 0}}},
             {"ParamAngleX", {{0, 0}, {0.7, 0}, {1.15, -8}, {2.7, -8}, {3.4, 0}, {6, 0}}},
             {"ParamAngleY", {{0, 0}, {0.7, 0}, {1.15, -2}, {2.7, -2}, {3.4, 0}, {6, 0}}},
             {"ParamBrowLY", {{0, 0}, {2.8, 0}, {3.2, 0.25}, {4.2, 0}, {6, 0}}},
             {"ParamBrowRY", {{0, 0}, {2.8, 0}, {3.2, 0.25}, {4.2, 0}, {6, 0}}},
         }},
        // A small curious tilt with the brows raised, held, then let go.
        {"motions/Idle_Curious.motion3.json",
         7.0,
         {
             {"ParamAngleZ", {{0, 0}, {0.5, 0}, {1.7, 9}, {3.8, 8}, {5.0, 0}, {7, 0}}},
             {"ParamAngleY", {{0, 0}, {0.5, 0}, {1.6, 4}, {3.8, 3}, {5.0, 0}, {7, 0}}},
             {"ParamAngleX", {{0, 0}, {0.5, 0}, {1.8, 5}, {3.8, 4}, {5.0, 0}, {7, 0}}},
             {"ParamBrowLY", {{0, 0}, {0.6, 0}, {1.4, 0.55}, {3.6, 0.45}, {4.6, 0}, {7, 0}}},
             {"ParamBrowRY", {{0, 0}, {0.6, 0}, {1.4, 0.4}, {3.6, 0.35}, {4.6, 0}, {7, 0}}},
             {"ParamBodyAngleX", {{0, 0}, {2.0, -1.5}, {4.5, -1}, {7, 0}}},
         }},
        // A larger tilt that goes a little past where it settles, and past the middle on the way
        // back.
        {"motions/Idle_Tilt.motion3.json",
         7.0,
         {
             {"ParamAngleZ",
              {{0, 0},
               {0.3, 0},
               {0.9, -15},
               {1.3, -11.5},
               {1.7, -13},
               {2.1, -12.5},
               {4.2, -12},
               {5.1, 1.5},
               {5.6, -0.5},
               {6.0, 0},
               {7, 0}}},
             {"ParamAngleX", {{0, 0}, {0.3, 0}, {1.2, -4}, {4.2, -3}, {5.3, 0}, {7, 0}}},
             {"ParamAngleY", {{0, 0}, {0.3, 0}, {1.2, 2}, {4.2, 2}, {5.3, 0}, {7, 0}}},
             {"ParamBodyAngleX", {{0, 0}, {0.5, 0}, {1.5, 2}, {4.2, 2}, {5.6, 0}, {7, 0}}},
         }},
        // A slow look up and aside, as if thinking, held with a brow raised.
        {"motions/Idle_Thinking.motion3.json",
         8.5,
         {
             {"ParamAngleY", {{0, 0}, {0.5, 0}, {2.0, 11}, {5.2, 10}, {6.6, 0}, {8.5, 0}}},
             {"ParamAngleX", {{0, 0}, {0.5, 0}, {2.2, -6}, {5.2, -5}, {6.6, 0}, {8.5, 0}}},
             {"ParamAngleZ", {{0, 0}, {0.5, 0}, {2.2, -5}, {5.2, -4}, {6.6, 0}, {8.5, 0}}},
             {"ParamEyeBallY", {{0, 0}, {0.8, 0}, {1.3, 0.45}, {5.0, 0.4}, {5.6, 0}, {8.5, 0}}},
             {"ParamEyeBallX", {{0, 0}, {0.8, 0}, {1.3, -0.25}, {5.0, -0.2}, {5.6, 0}, {8.5, 0}}},
             {"ParamBrowLY", {{0, 0}, {1.0, 0}, {2.0, 0.4}, {5.2, 0.35}, {6.2, 0}, {8.5, 0}}},
             {"ParamBrowRY", {{0, 0}, {1.0, 0}, {2.0, 0.15}, {5.2, 0.1}, {6.2, 0}, {8.5, 0}}},
         }},
        // The body shifts its weight to one side and back; the head leans against it and keeps
        // its eyes on the viewer.
        {"motions/Idle_Shift.motion3.json",
         7.0,
         {
             {"ParamBodyAngleX",
              {{0, 0}, {0.4, 0}, {1.8, 7}, {3.6, 6}, {4.8, -1.5}, {5.6, 0}, {7, 0}}},
             {"ParamAngleZ", {{0, 0}, {0.6, 0}, {2.0, 5}, {3.6, 4}, {5.0, -1}, {5.8, 0}, {7, 0}}},
             {"ParamAngleX", {{0, 0}, {0.6, 0}, {2.0, -4}, {3.6, -3}, {5.0, 0}, {7, 0}}},
         }},
        // A slow stretch of the neck: the head rolls to one side, up, and to the other.
        {"motions/Idle_Stretch.motion3.json",
         8.0,
         {
             {"ParamAngleZ",
              {{0, 0},
               {0.4, 0},
               {1.8, 13},
               {2.6, 13},
               {3.8, 0},
               {5.0, -11},
               {5.8, -11},
               {6.8, 0},
               {8, 0}}},
             {"ParamAngleY",
              {{0, 0},
               {0.4, 0},
               {1.8, 3},
               {2.6, 4},
               {3.8, 8},
               {5.0, 3},
               {5.8, 2},
               {6.8, 0},
               {8, 0}}},
             {"ParamBodyAngleX",
              {{0, 0}, {1.8, -2}, {2.6, -2}, {5.0, 2}, {5.8, 2}, {6.8, 0}, {8, 0}}},
             {"ParamBrowLY", {{0, 0}, {3.0, 0}, {3.8, 0.2}, {4.6, 0}, {8, 0}}},
             {"ParamBrowRY", {{0, 0}, {3.0, 0}, {3.8, 0.2}, {4.6, 0}, {8, 0}}},
         }},
    };
}

// ---------------------------------------------------------------------------------------------
// Expressions

struct Setting {
    std::string id;
    double value;
    const char* blend; // Add, Multiply or Overwrite
};

struct Expression {
    std::string name;
    std::vector<Setting> settings;
};

std::vector<Expression> expressions() {
    return {
        {"Smile",
         {{"ParamMouthForm", 1, "Add"},
          {"ParamEyeLSmile", 0.65, "Add"},
          {"ParamEyeRSmile", 0.65, "Add"},
          {"ParamCheek", 0.6, "Add"},
          {"ParamBrowLY", 0.2, "Add"},
          {"ParamBrowRY", 0.2, "Add"}}},
        {"Surprised",
         {{"ParamBrowLY", 1, "Add"},
          {"ParamBrowRY", 1, "Add"},
          {"ParamBrowLAngle", -0.3, "Add"},
          {"ParamBrowRAngle", -0.3, "Add"},
          {"ParamEyeBallY", 0.1, "Add"},
          {"ParamMouthForm", -0.35, "Add"}}},
        {"Sad",
         {{"ParamBrowLAngle", -1, "Add"},
          {"ParamBrowRAngle", -1, "Add"},
          {"ParamBrowLY", 0.3, "Add"},
          {"ParamBrowRY", 0.3, "Add"},
          {"ParamEyeLOpen", 0.75, "Multiply"},
          {"ParamEyeROpen", 0.75, "Multiply"},
          {"ParamEyeBallY", -0.35, "Add"},
          {"ParamMouthForm", -1, "Add"}}},
        {"Angry",
         {{"ParamBrowLAngle", 1, "Add"},
          {"ParamBrowRAngle", 1, "Add"},
          {"ParamBrowLY", -1, "Add"},
          {"ParamBrowRY", -1, "Add"},
          {"ParamEyeLOpen", 0.85, "Multiply"},
          {"ParamEyeROpen", 0.85, "Multiply"},
          {"ParamMouthForm", -0.6, "Add"}}},
    };
}

std::string expression_json(const Expression& e) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    layout(w);
    w.StartObject();
    member(w, "FadeInTime", 0.5);
    member(w, "FadeOutTime", 0.5);
    w.Key("Parameters");
    w.StartArray();
    for (const Setting& s : e.settings) {
        w.StartObject();
        member(w, "Id", s.id);
        member(w, "Value", s.value);
        member(w, "Blend", std::string(s.blend));
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return buffer.GetString();
}

// ---------------------------------------------------------------------------------------------
// Physics: each group of hair is a pendulum that the head and body swing. A quick turn leaves the
// hair behind, then it swings past its rest and settles within a second or so: the short front
// hair quickest, the long back hair slowest. The Scale puts the swing of a full head turn at about
// two thirds of the output's range, so that it seldom meets the end of it.

struct Chain {
    std::string name, output;
    double length, mobility, delay, acceleration, scale;
};

std::string physics_json() {
    const std::vector<Chain> chains = {
        {"Front hair", "ParamHairFront", 7, 0.9, 0.9, 1.0, 1.7},
        {"Side hair", "ParamHairSide", 12, 0.92, 1.0, 1.0, 1.9},
        {"Back hair", "ParamHairBack", 14, 0.9, 1.1, 1.0, 2.0},
    };
    // Turning the head or body moves the root sideways; tilting the head turns gravity the other
    // way, as the head sees it.
    struct Input {
        const char* id;
        double weight;
        const char* type;
        bool reflect;
    };
    const std::vector<Input> inputs = {{"ParamAngleX", 60, "X", false},
                                       {"ParamAngleZ", 100, "Angle", true},
                                       {"ParamBodyAngleX", 40, "X", false}};

    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    layout(w);
    w.StartObject();
    w.Key("Version");
    w.Int(3);
    w.Key("Meta");
    w.StartObject();
    member(w, "PhysicsSettingCount", double(chains.size()));
    member(w, "TotalInputCount", double(chains.size() * inputs.size()));
    member(w, "TotalOutputCount", double(chains.size()));
    member(w, "VertexCount", double(chains.size() * 2));
    member(w, "Fps", 60);
    const auto vector = [&](const char* key, double x, double y) {
        w.Key(key);
        w.StartObject();
        member(w, "X", x);
        member(w, "Y", y);
        w.EndObject();
    };
    w.Key("EffectiveForces");
    w.StartObject();
    vector("Gravity", 0, -1);
    vector("Wind", 0, 0);
    w.EndObject();
    w.Key("PhysicsDictionary");
    w.StartArray();
    for (std::size_t i = 0; i < chains.size(); ++i) {
        w.StartObject();
        member(w, "Id", "PhysicsSetting" + std::to_string(i + 1));
        member(w, "Name", chains[i].name);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();

    w.Key("PhysicsSettings");
    w.StartArray();
    for (std::size_t i = 0; i < chains.size(); ++i) {
        const Chain& c = chains[i];
        w.StartObject();
        member(w, "Id", "PhysicsSetting" + std::to_string(i + 1));
        w.Key("Input");
        w.StartArray();
        for (const Input& in : inputs) {
            w.StartObject();
            w.Key("Source");
            w.StartObject();
            member(w, "Target", std::string("Parameter"));
            member(w, "Id", std::string(in.id));
            w.EndObject();
            member(w, "Weight", in.weight);
            member(w, "Type", std::string(in.type));
            w.Key("Reflect");
            w.Bool(in.reflect);
            w.EndObject();
        }
        w.EndArray();
        w.Key("Output");
        w.StartArray();
        w.StartObject();
        w.Key("Destination");
        w.StartObject();
        member(w, "Target", std::string("Parameter"));
        member(w, "Id", c.output);
        w.EndObject();
        member(w, "VertexIndex", 1);
        member(w, "Scale", c.scale);
        member(w, "Weight", 100);
        member(w, "Type", std::string("Angle"));
        w.Key("Reflect");
        w.Bool(false);
        w.EndObject();
        w.EndArray();
        w.Key("Vertices");
        w.StartArray();
        for (int v = 0; v < 2; ++v) {
            w.StartObject();
            vector("Position", 0, v * c.length);
            member(w, "Mobility", v ? c.mobility : 1);
            member(w, "Delay", v ? c.delay : 1);
            member(w, "Acceleration", v ? c.acceleration : 1);
            member(w, "Radius", v ? c.length : 0);
            w.EndObject();
        }
        w.EndArray();
        w.Key("Normalization");
        w.StartObject();
        for (const char* key : {"Position", "Angle"}) {
            w.Key(key);
            w.StartObject();
            member(w, "Minimum", -10);
            member(w, "Default", 0);
            member(w, "Maximum", 10);
            w.EndObject();
        }
        w.EndObject();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return buffer.GetString();
}

} // namespace

SideFiles write_side_files(const std::filesystem::path& dir, const std::string& name) {
    SideFiles files;
    std::filesystem::create_directories(dir / "motions");
    std::filesystem::create_directories(dir / "expressions");
    for (const Motion& m : idle_motions()) {
        gen::write_text(dir / m.file, motion_json(m));
        files.motions.push_back({"Idle", m.file});
    }
    for (const Expression& e : expressions()) {
        const std::string file = "expressions/" + e.name + ".exp3.json";
        gen::write_text(dir / file, expression_json(e));
        files.expressions.push_back({e.name, file});
    }
    files.physics = name + ".physics3.json";
    gen::write_text(dir / files.physics, physics_json());
    return files;
}

} // namespace sample

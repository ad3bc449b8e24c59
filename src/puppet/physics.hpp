#pragma once
// Physics (*.physics3.json): chains of pendulum particles that parameters swing, and that swing
// other parameters in turn (hair, ribbons, accessories). A PhysicsRig is loaded once and never
// changes; a PhysicsState holds one model's particles between frames. Render thread only.
//
// Each setting is one chain simulated in its root's frame: x to the right, y downwards, in the
// units of the setting's Position normalisation. Inputs move the root sideways and turn the
// direction the chain hangs in; outputs read a particle's sideways offset or angle. The behaviour
// is described in docs/animation.md ("Physics").

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "puppet/model_data.hpp"
#include "puppet/model_frame.hpp"

namespace puppet {

// What an input feeds or an output reads: "X" or "Angle" in the file.
enum class PhysicsComponent {
    x,     // input: the root's sideways position; output: a particle's x minus its parent's
    angle, // input: degrees the hanging direction turns; output: radians from the parent segment
};

struct PhysicsVector {
    double x = 0.0;
    double y = 0.0;
};

struct PhysicsRange {
    float minimum;
    float default_value;
    float maximum;
};

struct PhysicsInput {
    std::string id;                       // Source.Id
    std::optional<std::size_t> parameter; // none when the model lacks the id: the input is ignored
    float weight;                         // the file's percentage over 100
    PhysicsComponent type;
    bool reflect;
};

struct PhysicsOutput {
    std::string id;                       // Destination.Id
    std::optional<std::size_t> parameter; // none when the model lacks the id: nothing is written
    std::size_t vertex_index;             // from 1 to the setting's vertex count - 1
    float scale;
    float weight; // the file's percentage over 100
    PhysicsComponent type;
    bool reflect;
};

struct PhysicsVertex {
    PhysicsVector position; // as in the file; the chain starts at rest instead (see the docs)
    float mobility;         // 0..1: how much of its swing a particle keeps
    float delay;            // above 0: the particle's time scale; 2 reacts half as fast as 1
    float acceleration;     // how strongly gravity and wind pull it
    float radius;           // at or above 0: its distance from the previous particle
};

struct PhysicsSetting {
    std::string id;
    std::vector<PhysicsInput> inputs;
    std::vector<PhysicsOutput> outputs;
    std::vector<PhysicsVertex> vertices; // the first is the root
    PhysicsRange position_normalization;
    PhysicsRange angle_normalization;
};

struct PhysicsDictionaryEntry {
    std::string id;
    std::string name;
};

struct PhysicsMeta {
    std::size_t setting_count = 0;
    std::size_t total_input_count = 0;
    std::size_t total_output_count = 0;
    std::size_t vertex_count = 0;
    std::optional<float> fps;
    PhysicsVector gravity{0.0, -1.0}; // y upwards, as in the file
    PhysicsVector wind{0.0, 0.0};     // y upwards, as in the file
    std::vector<PhysicsDictionaryEntry> dictionary;
};

struct PhysicsRig {
    PhysicsMeta meta;
    std::vector<PhysicsSetting> settings;

    // Seconds per simulation step: 1 / Meta.Fps, or 1/60 without it.
    [[nodiscard]] double time_step() const;
};

// Loads a physics file for `model`. Throws ModelError naming the file and the JSON path.
[[nodiscard]] PhysicsRig load_physics(const std::filesystem::path& file, const ModelData& model);

// The particles of every chain of one rig, between frames.
class PhysicsState {
  public:
    // Reads the inputs from the frame, advances the chains by dt seconds in fixed steps and blends
    // the outputs into the frame. The first update after construction or reset() starts every chain
    // at rest for the inputs it reads. `rig` and `model` must be the ones the rig was loaded for.
    void update(const PhysicsRig& rig, const ModelData& model, double dt, ModelFrame& frame);

    void reset();

  private:
    struct Chain {
        std::vector<PhysicsVector> positions;  // after the latest step; [0] is the root
        std::vector<PhysicsVector> previous;   // after the step before, to interpolate between
        std::vector<PhysicsVector> velocities; // units per second of the particle's own time
        std::vector<PhysicsVector> drawn;      // interpolated for this frame; kept to reuse
    };

    std::vector<Chain> chains_;     // one per setting; empty until the first update
    double unsimulated_time_ = 0.0; // seconds, less than one step after an update
};

} // namespace puppet

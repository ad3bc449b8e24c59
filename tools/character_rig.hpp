#pragma once
// The rig that any character drawn by the naming convention gets (docs/your-character.md): the
// standard parameters, parts and deformers, and an entry for every layer of the art saying how it
// moves. Layers are known by their names; every one but the face is optional, layers the
// convention does not name follow what they overlap, and guides the art lacks are estimated from
// its layers. Every distance comes from the art's own measures (the face's width, an eye's or a
// lock's extent), so the same rig fits a small face and a large one.

#include <string>
#include <vector>

#include "artwork.hpp"
#include "model_builder.hpp"
#include "rig_file.hpp"

namespace rig {

// Parameters, parts, deformers and one entry per layer. The rig reads the art's guides and
// measures its layers, so the art must outlive it; the rig file, if any, wins over both. What it
// had to guess (a missing guide, a layer it does not know) is added to `warnings`, one line each.
// Throws std::runtime_error for art it cannot rig (no face) and a rig file that contradicts it.
gen::Rig make_rig(const art::Artwork& artwork, const RigFile& rig_file,
                  std::vector<std::string>& warnings);

} // namespace rig

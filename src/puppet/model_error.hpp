#pragma once

#include <stdexcept>

namespace puppet {

// A model that cannot be loaded or drawn. The message names the file and what is wrong with it.
class ModelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace puppet

#pragma once
// The rig fixtures beside this header, and broken copies of them written to a temporary folder, for
// the expression, physics and pose tests.

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "puppet/json_reader.hpp"

namespace test {

inline std::filesystem::path rig_path(std::string_view name) {
    return std::filesystem::path(__FILE__).parent_path() / name;
}

inline std::string rig_text(std::string_view name) {
    return puppet::read_file(rig_path(name));
}

// `text` with its first `from` replaced by `to`; `from` must be there.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos)
        throw std::logic_error("fixture text lacks \"" + std::string(from) + "\"");
    return text.replace(at, from.size(), to);
}

// Writes `text` as `name` into a fresh temporary folder, calls `load` with its path and returns
// what the ModelError said, or "" when it loaded.
template <typename Load>
std::string load_error(std::string_view name, std::string_view text, Load load) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("kelvaro-rig-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << text;
    std::string error;
    try {
        load(folder / name);
    } catch (const puppet::ModelError& e) {
        error = e.what();
    }
    std::filesystem::remove_all(folder);
    return error;
}

} // namespace test

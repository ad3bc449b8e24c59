#pragma once
// The viewer's files (the web/ folder), built into the program so that it serves them from
// wherever it is installed. The source is generated at build time by embed_web.cmake.

#include <span>
#include <string_view>

namespace kelvaro {

struct WebAsset {
    std::string_view path; // as requested: "/index.html", "/viewer.js"
    std::string_view content;
};

[[nodiscard]] std::span<const WebAsset> web_assets();

} // namespace kelvaro

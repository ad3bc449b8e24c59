# Writes OUTPUT, a C++ source defining kelvaro::web_assets() with the contents of every file in
# FOLDER (not its subfolders). Run at build time: cmake -DFOLDER=… -DOUTPUT=… -P embed_web.cmake
file(GLOB files LIST_DIRECTORIES false RELATIVE ${FOLDER} ${FOLDER}/*)
list(SORT files)

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
    file(READ ${FOLDER}/${name} bytes HEX)
    # Every byte as its own \x escape, so that no escape runs into the character after it.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${bytes}")
    string(APPEND arrays "constexpr char file_${index}[] = \"${escaped}\";\n")
    string(APPEND entries "        {\"/${name}\", {file_${index}, sizeof file_${index} - 1}},\n")
    math(EXPR index "${index} + 1")
endforeach()

file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT [=[
// Generated from the web/ folder by src/stream/embed_web.cmake. Do not edit.
#include "stream/web_assets.hpp"

namespace kelvaro {

namespace {
@arrays@} // namespace

std::span<const WebAsset> web_assets() {
    static constexpr WebAsset assets[] = {
@entries@    };
    return assets;
}

} // namespace kelvaro
]=])

/*
 * Packs each three input bytes into a 24-bit group and emits four 6-bit alphabet indices, with a
 * shorter tail for one or two leftover bytes.
 */
#include "render/base64.hpp"

namespace kelvaro {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The output is pre-filled with '=', so padding is whatever the tail leaves unwritten: for 4
    // bytes, (4+2)/3*4 = 8 characters, and the one leftover byte writes two, leaving "==".
    std::string text((bytes.size() + 2) / 3 * 4, '=');
    char* out = text.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[group >> 12 & 63];
        *out++ = alphabet[group >> 6 & 63];
        *out++ = alphabet[group & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[group >> 12 & 63];
        if (rest == 2)
            *out++ = alphabet[group >> 6 & 63];
    }
    return text;
}

} // namespace kelvaro

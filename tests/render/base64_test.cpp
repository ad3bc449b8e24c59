/*
 * Checks base64_encode against known input/output pairs, including the padding for each input
 * length, and checks the alphabet's last two characters.
 */
#include "render/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, MatchesTheStandardTestVectors) {
    // Inputs with one byte left over after the groups of three end in "==", and those with two end
    // in "=".
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [input, expected] : vectors) {
        SCOPED_TRACE(input);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
        EXPECT_EQ(kelvaro::base64_encode({bytes, input.size()}), expected);
    }
}

// These bytes give output made only of '+' and '/', the alphabet's two highest values.
TEST(Base64, UsesPlusAndSlashForTheHighValues) {
    const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(kelvaro::base64_encode(bytes), "+/+/");
}

} // namespace

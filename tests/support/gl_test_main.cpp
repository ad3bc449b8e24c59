// Entry point of the GL test binary: every test runs inside one shared hidden GL context.

#include <gtest/gtest.h>

#include "support/gl_context.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new test::GlContext);
    return RUN_ALL_TESTS();
}

/*
 * Tests sample_model_path, which prefers the sample model beside the program, under its folder, to
 * the installed copy under share/kelvaro, and throws an error naming both places when neither
 * exists. Each case builds a scratch prefix in the temp directory and writes placeholder model
 * files only where the case wants them. It then compares the returned path with the expected one
 * by file identity.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "render/render_loop.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path sample = "resources/Resources/v3/Haru/Haru.model3.json";

// A scratch install prefix: the program's folder, bin/, and the two places of the sample model,
// beside the program (bin/resources/) and installed (share/kelvaro/resources/).
class Prefix {
  public:
    // The process id and the case name keep concurrent runs and separate cases from sharing a
    // directory. Anything left over from an earlier run is removed first.
    explicit Prefix(const std::string& name)
        : root_(fs::temp_directory_path() /
                ("kelvaro_model_path_" + std::to_string(getpid()) + "_" + name)) {
        fs::remove_all(root_);
        fs::create_directories(program_folder());
    }
    ~Prefix() { fs::remove_all(root_); }
    // Not copyable, since each copy's destructor would delete the same tree.
    Prefix(const Prefix&) = delete;
    Prefix& operator=(const Prefix&) = delete;

    [[nodiscard]] fs::path program_folder() const { return root_ / "bin"; }
    [[nodiscard]] fs::path beside() const { return program_folder() / sample; }
    [[nodiscard]] fs::path installed() const { return root_ / "share/kelvaro" / sample; }

    static void put(const fs::path& file) {
        fs::create_directories(file.parent_path());
        // The file only has to exist, so its content is a minimal JSON object.
        std::ofstream{file} << "{}";
    }

  private:
    fs::path root_;
};

TEST(SampleModelPath, PrefersTheBuildTreeThenTheInstalledLayout) {
    struct Case {
        const char* name;
        bool beside;
        bool installed;
        bool expect_beside;
    };
    const Case cases[] = {
        {"build_tree", true, false, true},
        {"installed", false, true, false},
        {"both", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Prefix prefix(c.name);
        if (c.beside)
            Prefix::put(prefix.beside());
        if (c.installed)
            Prefix::put(prefix.installed());
        const fs::path found = kelvaro::sample_model_path(prefix.program_folder());
        // fs::equivalent compares file identity, so a differently spelled path to the same file
        // still passes.
        EXPECT_TRUE(fs::equivalent(found, c.expect_beside ? prefix.beside() : prefix.installed()))
            << found;
    }
}

TEST(SampleModelPath, NamesBothPlacesWhenNeitherHasTheModel) {
    const Prefix prefix("neither");
    try {
        (void)kelvaro::sample_model_path(prefix.program_folder());
        // Reached only when no exception was thrown.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(prefix.beside().string()), std::string::npos) << message;
        EXPECT_NE(message.find(prefix.installed().lexically_normal().string()), std::string::npos)
            << message;
    }
}

} // namespace

#pragma once
// A fresh folder under the test's temporary directory, for files a test writes (settings files,
// models), removed with it. The name's random end keeps test programs that run side by side apart.

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace test {

class TemporaryFolder {
  public:
    explicit TemporaryFolder(const std::string& prefix)
        : path_(std::filesystem::path(testing::TempDir()) /
                (prefix + "-" + std::to_string(std::random_device{}()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace test

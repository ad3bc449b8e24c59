#pragma once
// Read-only access to a parsed JSON file that remembers where each value sits, so that every
// complaint names the file, the JSON path of the bad value and what was expected.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "puppet/model_error.hpp"

namespace puppet {

class JsonNode {
  public:
    JsonNode(const rapidjson::Value& value, std::string_view file, std::string path)
        : value_(&value), file_(file), path_(std::move(path)) {}

    [[nodiscard]] JsonNode operator[](std::string_view member) const; // required member
    [[nodiscard]] std::optional<JsonNode> find(std::string_view member) const;
    [[nodiscard]] JsonNode operator[](std::size_t index) const;
    [[nodiscard]] std::size_t size() const; // of an array

    [[nodiscard]] double number() const;
    [[nodiscard]] float finite_float() const;
    [[nodiscard]] std::size_t index() const; // a non-negative integer
    [[nodiscard]] std::string string() const;
    [[nodiscard]] bool boolean() const;
    [[nodiscard]] std::vector<std::string> member_names() const; // of an object, in file order
    [[nodiscard]] std::vector<float> floats() const;
    [[nodiscard]] std::vector<std::size_t> indices() const;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[noreturn]] void fail(std::string_view problem) const;

  private:
    void expect(bool ok, std::string_view expected) const;

    const rapidjson::Value* value_;
    std::string_view file_;
    std::string path_;
};

// A whole JSON file, parsed, whose top level is an object, as in every model file. Its nodes refer
// into it, so it outlives them.
class JsonFile {
  public:
    explicit JsonFile(const std::filesystem::path& path);
    JsonFile(const JsonFile&) = delete;
    JsonFile& operator=(const JsonFile&) = delete;

    [[nodiscard]] JsonNode root() const { return JsonNode(document_, name_, ""); }

  private:
    std::string name_;
    rapidjson::Document document_;
};

// Reads a whole file, or fails with a message that names it.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

} // namespace puppet

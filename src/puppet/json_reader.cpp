/*
 * Wraps a parsed rapidjson document in nodes that carry the file name and a slash-separated path.
 * Any typed accessor that meets the wrong type, a missing member or a bad index throws ModelError
 * saying where. JsonFile reads the whole file, reports syntax errors as line and column, and
 * requires the root to be an object; nodes are then reached from root() through the lookups below.
 */
#include "puppet/json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <rapidjson/error/en.h>

namespace puppet {

namespace {

// Names the type that was found, for expect's messages; the final return only covers values
// outside the listed types.
std::string_view type_name(const rapidjson::Value& value) {
    switch (value.GetType()) {
    case rapidjson::kNullType:
        return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
        return "a boolean";
    case rapidjson::kObjectType:
        return "an object";
    case rapidjson::kArrayType:
        return "an array";
    case rapidjson::kStringType:
        return "a string";
    case rapidjson::kNumberType:
        return "a number";
    }
    return "a value";
}

} // namespace

// The root has an empty path and is shown as "/", so a message reads like "a.json: /x/2: missing".
void JsonNode::fail(std::string_view problem) const {
    throw ModelError(std::string(file_) + ": " + (path_.empty() ? "/" : path_) + ": " +
                     std::string(problem));
}

void JsonNode::expect(bool ok, std::string_view expected) const {
    if (!ok)
        fail("expected " + std::string(expected) + ", found " + std::string(type_name(*value_)));
}

// Throws when this node is not an object; it returns nullopt only for an absent member.
std::optional<JsonNode> JsonNode::find(std::string_view member) const {
    expect(value_->IsObject(), "an object");
    const auto found =
        value_->FindMember(rapidjson::Value(rapidjson::StringRef(member.data(), member.size())));
    if (found == value_->MemberEnd())
        return std::nullopt;
    return JsonNode(found->value, file_, path_ + "/" + std::string(member));
}

JsonNode JsonNode::operator[](std::string_view member) const {
    auto node = find(member);
    // Builds a node at the missing member's path so the message names it; fail throws, so the
    // empty optional is never dereferenced.
    if (!node)
        JsonNode(*value_, file_, path_ + "/" + std::string(member)).fail("missing");
    return *node;
}

std::size_t JsonNode::size() const {
    expect(value_->IsArray(), "an array");
    return value_->Size();
}

JsonNode JsonNode::operator[](std::size_t index) const {
    // size() also rejects a node that is not an array.
    if (index >= size())
        fail("index " + std::to_string(index) + " out of range");
    return JsonNode((*value_)[static_cast<rapidjson::SizeType>(index)], file_,
                    path_ + "/" + std::to_string(index));
}

double JsonNode::number() const {
    expect(value_->IsNumber(), "a number");
    return value_->GetDouble();
}

float JsonNode::finite_float() const {
    const double value = number();
    // The check runs after narrowing to float, so a double beyond float range, such as 1e39, is
    // rejected too.
    if (!std::isfinite(static_cast<float>(value)))
        fail("expected a finite number");
    return static_cast<float>(value);
}

std::size_t JsonNode::index() const {
    // Rejects negative numbers and numbers with a fraction, such as 2.5.
    expect(value_->IsUint64(), "a non-negative integer");
    return static_cast<std::size_t>(value_->GetUint64());
}

std::string JsonNode::string() const {
    expect(value_->IsString(), "a string");
    return {value_->GetString(), value_->GetStringLength()};
}

bool JsonNode::boolean() const {
    expect(value_->IsBool(), "true or false");
    return value_->GetBool();
}

std::vector<std::string> JsonNode::member_names() const {
    expect(value_->IsObject(), "an object");
    std::vector<std::string> names;
    for (const auto& member : value_->GetObject())
        names.emplace_back(member.name.GetString(), member.name.GetStringLength());
    return names;
}

std::vector<float> JsonNode::floats() const {
    // Each element is read through operator[], so an error names the element's own path.
    std::vector<float> values(size());
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = (*this)[i].finite_float();
    return values;
}

std::vector<std::size_t> JsonNode::indices() const {
    std::vector<std::size_t> values(size());
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = (*this)[i].index();
    return values;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are, so parse-error offsets match the text.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ModelError(path.string() + ": cannot open the file");
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad())
        throw ModelError(path.string() + ": cannot read the file");
    return std::move(contents).str();
}

JsonFile::JsonFile(const std::filesystem::path& path) : name_(path.string()) {
    const std::string text = read_file(path);
    // The length is passed explicitly, so parsing reads exactly the file's bytes.
    document_.Parse(text.c_str(), text.size());
    if (document_.HasParseError()) {
        // Where an editor shows it: line and column, counted from 1.
        const auto error = text.begin() + std::ptrdiff_t(document_.GetErrorOffset());
        const auto line_start = std::find(std::make_reverse_iterator(error), text.rend(), '\n');
        const auto line = 1 + std::count(text.begin(), error, '\n');
        const auto column = 1 + std::distance(line_start.base(), error);
        throw ModelError(
            name_ + ":" + std::to_string(line) + ":" + std::to_string(column) +
            ": not valid JSON: " + rapidjson::GetParseError_En(document_.GetParseError()));
    }
    if (!document_.IsObject())
        root().fail("expected an object");
}

} // namespace puppet

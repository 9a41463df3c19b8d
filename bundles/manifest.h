#pragma once
// A picture pack's description ("manifest.json"): reading it strictly, writing its installed
// form, and the content rules a pack must meet before it is installed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundles/archive.h"
#include "platform/json_reader.h"
#include "platform/result.h"

namespace qvcam::bundles {

namespace json = qvcam::json;

inline constexpr uint64_t kMaxPackBytes = 419'430'400;  // listed pictures, uncompressed

struct PackManifest {
  std::string name;
  std::string type;
  std::vector<json::Value> items;
  std::optional<std::string> format;  // a whole number's digits, as read
  std::optional<std::string> id;
  std::optional<std::string> version;
  std::optional<std::string> author;
  // Picture path to SHA-256; a key given twice keeps its last value.
  std::optional<std::map<std::string, std::string>> files;
  std::optional<json::Value> bundle;
};

// The strict reading: the reader's description of the first fault, with line and column.
Result<PackManifest> read_pack_manifest(std::string_view doc);

// The installed form: two-space indent, fields in order, absent ones left out, objects inside
// items, files and bundle with sorted keys, every value as read. No newline at the end.
std::string installed_manifest_text(const PackManifest& manifest);

// One value compactly, objects with sorted keys (the last of a repeated key), numbers as read.
std::string compact_json(const json::Value& value);

bool is_safe_pack_path(std::string_view path);
bool is_picture_path(std::string_view path);

// An item's frames (possibly none), or the rule's text.
Result<std::vector<std::string>> pack_frames(const json::Value& item);

struct CheckedPack {
  std::string type;                // lower case
  std::vector<std::string> paths;  // pictures to take, in order, repeats kept
};
Result<CheckedPack> check_pack_manifest(const PackManifest& manifest, const PackArchive& archive);

// The member of an object (the last of a repeated key), or null.
const json::Value* member(const json::Value& object, std::string_view key);

}  // namespace qvcam::bundles

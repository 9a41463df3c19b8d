#pragma once
// The records exchanged with the content service and kept in the content folder, read by one set
// of rules: exact keys, unknown keys skipped, a defined key twice or a required key missing
// refusing the whole document, positional arrays accepted, integers only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"

namespace qvcam::content {

struct Release {
  std::string release;
  std::string manifest;
  std::string signature;
  std::string notes;
};

struct Entry {
  std::string path;
  std::string sha256;
  uint64_t size = 0;
  std::string edition;
  std::optional<std::string> engine;  // a value (even empty) makes the entry a code file

  bool is_code() const { return engine.has_value(); }
};

// The bytes a signed list gives a file: their SHA-256 (lower-case hexadecimal) and length.
struct SignedBytes {
  std::string sha256;
  uint64_t size = 0;
  bool operator==(const SignedBytes&) const = default;
};

struct Archive {
  std::string name;
  std::string sha256;
  uint64_t size = 0;
  std::string edition;
  std::vector<std::string> files;
};

struct ReleaseManifest {
  std::string version;
  std::vector<Entry> files;
  std::vector<Archive> archives;
};

struct Listed {
  std::string id;
  std::string version;
  std::string title;
  std::string description;
  uint32_t pictures = 0;
  uint64_t size = 0;
  std::string sha256;
  std::string edition;
  std::string preview;
  bool locked = false;
};

struct Seen {
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  bool operator==(const Seen&) const = default;
};

struct Index {
  std::unordered_map<std::string, Seen> files;
};

struct BundleList {
  std::vector<Listed> bundles;
};

// Each refuses with the reader's message ("duplicate field `path` at line 3 column 12", ...).
Result<Release> read_release(std::string_view doc);
Result<ReleaseManifest> read_manifest(std::string_view doc);
Result<Index> read_index_record(std::string_view doc);
// The service's bundle list: an object whose `bundles` array holds `Listed` records.
Result<BundleList> read_bundle_list(std::string_view doc);

}  // namespace qvcam::content

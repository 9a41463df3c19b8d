#pragma once
// A pack's ZIP archive read straight from memory: entries by their exact stored names, their
// recorded sizes, and bounded reads with the reader's own checksum check.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"

namespace qvcam::bundles {

struct ArchiveEntry {
  uint64_t index = 0;
  uint64_t size = 0;             // recorded uncompressed size
  uint64_t compressed_size = 0;  // recorded compressed size
  bool is_link = false;
  bool is_folder = false;
};

class PackArchive {
 public:
  // Fails when the bytes are not a ZIP archive. The bytes must outlive the archive.
  static Result<PackArchive> open(std::string_view bytes);
  PackArchive(PackArchive&&) noexcept;
  PackArchive& operator=(PackArchive&&) noexcept;
  ~PackArchive();

  // How many entries carry exactly this stored name.
  size_t count(std::string_view name) const;
  // The first entry of that exact name that the reader can open (not encrypted, a supported
  // compression method); nothing otherwise.
  std::optional<ArchiveEntry> find(std::string_view name) const;
  // Up to `limit` bytes of the entry's data. Fails on a read or checksum fault.
  Result<std::string> read(const ArchiveEntry& entry, uint64_t limit, size_t reserve) const;

 private:
  struct Handle;
  explicit PackArchive(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// At most 1 MiB of the named entry, or nothing when it is missing or cannot be read.
std::optional<std::string> read_pack_entry(const PackArchive& archive, std::string_view name);

}  // namespace qvcam::bundles

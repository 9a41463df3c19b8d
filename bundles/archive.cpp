/*
 * Wraps libzip to read a pack held in memory that must outlive the archive. open builds a map from
 * each raw stored name to every entry index carrying it. find vets the first of those for stats,
 * encryption and compression method, then fills an ArchiveEntry from its stats and external
 * attributes. read pulls that entry's data in pieces up to a limit, and read_pack_entry chains
 * find and read with a 1 MiB cap.
 */
#include "bundles/archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>

namespace qvcam::bundles {

struct PackArchive::Handle {
  zip_t* zip = nullptr;
  // Every entry under its raw stored name; a name may be stored more than once.
  std::unordered_map<std::string, std::vector<uint64_t>> names;
  ~Handle() {
    // zip_discard closes the read-only archive without writing anything back.
    if (zip) zip_discard(zip);
  }
};

PackArchive::PackArchive(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PackArchive::PackArchive(PackArchive&&) noexcept = default;
PackArchive& PackArchive::operator=(PackArchive&&) noexcept = default;
PackArchive::~PackArchive() = default;

Result<PackArchive> PackArchive::open(std::string_view bytes) {
  // libzip takes an empty buffer for an empty archive; an empty file is no pack.
  if (bytes.empty()) return Error{"empty file"};
  zip_error_t error;
  zip_error_init(&error);
  // The final 0 tells libzip not to free the buffer, which stays owned by the caller.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Error{text};
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!zip) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    // On failure zip_open_from_source leaves the source with the caller, so it is freed here; on
    // success the archive owns it.
    zip_source_free(source);
    return Error{text};
  }
  zip_error_fini(&error);
  auto handle = std::make_unique<Handle>();
  handle->zip = zip;
  zip_int64_t n = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // ZIP_FL_ENC_RAW gives the name's stored bytes unconverted, so lookups match exact stored
    // names. Entries without a name are skipped.
    const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) continue;
    handle->names[name].push_back(static_cast<uint64_t>(i));
  }
  return PackArchive(std::move(handle));
}

size_t PackArchive::count(std::string_view name) const {
  auto it = handle_->names.find(std::string(name));
  return it == handle_->names.end() ? 0 : it->second.size();
}

std::optional<ArchiveEntry> PackArchive::find(std::string_view name) const {
  auto it = handle_->names.find(std::string(name));
  if (it == handle_->names.end()) return std::nullopt;
  // Only the first-stored entry of the name is examined; a later duplicate is never tried, even
  // when this one is refused.
  uint64_t index = it->second.front();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(handle_->zip, index, 0, &st) != 0) return std::nullopt;
  const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
  // An entry without recorded sizes and compression method is refused, since the checks below and
  // the caller need them.
  if ((st.valid & needed) != needed) return std::nullopt;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return std::nullopt;
  if (!zip_compression_method_supported(st.comp_method, 0)) return std::nullopt;
  ArchiveEntry entry;
  entry.index = index;
  entry.size = st.size;
  entry.compressed_size = st.comp_size;
  entry.is_folder = !name.empty() && name.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(handle_->zip, index, 0, &opsys, &attributes) == 0) {
    if (opsys == ZIP_OPSYS_UNIX) {
      // For entries made on Unix, the upper 16 bits of the external attributes hold the file mode,
      // which marks links and folders.
      auto mode = static_cast<mode_t>(attributes >> 16);
      entry.is_link = S_ISLNK(mode);
      entry.is_folder = entry.is_folder || S_ISDIR(mode);
    }
    // The MS-DOS folder attribute, which every writer sets.
    if (attributes & 0x10) entry.is_folder = true;
  }
  return entry;
}

Result<std::string> PackArchive::read(const ArchiveEntry& entry, uint64_t limit, size_t reserve) const {
  zip_file_t* file = zip_fopen_index(handle_->zip, entry.index, 0);
  if (!file) return Error{zip_strerror(handle_->zip)};
  std::string data;
  data.reserve(reserve);
  // Reads on until the reader reports the end, so that its checksum check runs.
  constexpr size_t kPiece = 1 << 20;
  for (;;) {
    // room never goes below zero, because each piece is at most room. With a 1 MiB limit and a 2.5
    // MiB entry, one full piece fills the limit and the loop stops there without an error,
    // returning the first 1 MiB.
    uint64_t room = limit - data.size();
    if (room == 0) break;
    size_t want = static_cast<size_t>(std::min<uint64_t>(room, kPiece));
    size_t held = data.size();
    data.resize(held + want);
    zip_int64_t n = zip_fread(file, data.data() + held, want);
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return Error{text};
    }
    data.resize(held + static_cast<size_t>(n));
    // A zero-byte read is the end of the data. With a 300-byte entry and a large limit, the first
    // read returns 300 and the second returns 0.
    if (n == 0) break;
  }
  zip_fclose(file);
  return data;
}

std::optional<std::string> read_pack_entry(const PackArchive& archive, std::string_view name) {
  auto entry = archive.find(name);
  if (!entry) return std::nullopt;
  constexpr uint64_t kLimit = 1'048'576;
  // The reserve is the recorded size capped at the limit, so a large recorded size cannot force a
  // large allocation.
  auto data = archive.read(*entry, kLimit, static_cast<size_t>(std::min(entry->size, kLimit)));
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace qvcam::bundles

#pragma once
// File-system steps that never take another entry's place, file times, and read-only mappings.
// Windows makes a new file or folder only where none exists and renames without replacing;
// these do the same on Linux, so a name chosen as free can never overwrite a file made in the
// meantime. Faults are injected through the files layer's hook (files::ScopedFaults).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/result.h"

namespace qvcam::files {

// Creates a file holding `bytes`; fails with EEXIST when any entry of that name exists, and
// leaves nothing when the write fails. Op::create, Op::write.
Result<void> create_new_file(const path& file, std::string_view bytes = {});
// Creates one folder (its parent must exist); EEXIST when the name is taken. Op::create_folders.
Result<void> create_new_folder(const path& folder);
// Renames a file or folder; EEXIST when `to` exists, unless it is the same entry as `from` under
// a name equal ignoring case (a change of letter case on a folder that ignores case). Links are
// entries of their own: a symbolic or hard link to `from` is never replaced. Op::rename, with `to`.
Result<void> rename_no_replace(const path& from, const path& to);
// Moves `file` aside under "<name>.<tag>-<seconds>" beside it, never over another entry, so what
// it held can still be looked at. Answers the new path. Op::rename.
Result<path> set_aside(const path& file, std::string_view tag);

// What one metadata read (links followed) tells: kind, birth and last-write times.
struct EntryInfo {
  bool is_folder = false;
  bool is_file = false;
  std::optional<WallTime> created;  // none where the file system keeps no birth time
  std::optional<WallTime> written;
  uint64_t size = 0;
};
Result<EntryInfo> entry_info(const path& p);

// True when both paths name the same entry (links not followed: a link is its own entry).
bool same_entry(const path& a, const path& b);

// A file's bytes mapped read-only; empty files map to an empty view. Op::read.
class MappedFile {
 public:
  static Result<MappedFile> open(const path& file);
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile() { close(); }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  // Unmaps now (before the file is replaced).
  void close();

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Creates or empties `file` and hands back a descriptor for writing through `write_all`;
// `sync_and_close` forces the bytes to the disk. Op::create, Op::write, Op::flush.
class OutputFile {
 public:
  static Result<OutputFile> create(const path& file);
  // The same for a work file: its name is cleared first and the file made new.
  static Result<OutputFile> create_work(const path& file);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();
  Result<void> write_all(const void* data, size_t size);
  Result<void> sync_and_close();

 private:
  friend Result<void> create_new_file(const path& file, std::string_view bytes);
  OutputFile(int fd, path file) : fd_(fd), file_(std::move(file)) {}
  int fd_ = -1;
  path file_;
};

}  // namespace qvcam::files

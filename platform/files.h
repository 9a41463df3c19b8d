#pragma once
// The file system, through one layer so tests can make any step fail (CI runs as root, where
// permissions cannot make a write fail). Errors carry the system's message and code.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace qvcam::files {

using std::filesystem::path;

enum class Op { create_folders, create, write, flush, rename, copy, remove, read, list, append };

// A test hook: return an errno value to make the operation fail with it, or nothing to let it
// run. It may also block to stand in for a stalled file system. Any thread.
using FaultHook = std::function<std::optional<int>(Op, const path&)>;

// Installs a hook for the life of the object (one at a time).
class ScopedFaults {
 public:
  explicit ScopedFaults(FaultHook hook);
  ~ScopedFaults();
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

Result<void> create_folders(const path& folder);
Result<std::string> read_all(const path& file);
// Creates or empties `file`, writes `bytes`, and with `durable` forces them to the disk.
Result<void> write_file(const path& file, std::string_view bytes, bool durable = false);
// Appends at the end, creating the file when missing.
Result<void> append(const path& file, std::string_view bytes);
// Replaces `to` in one step.
Result<void> rename_replace(const path& from, const path& to);
Result<void> copy_replace(const path& from, const path& to);
Result<void> remove(const path& file);
// Entry names (not paths) of a folder, in the order the system lists them.
Result<std::vector<std::string>> list(const path& folder);
bool exists(const path& p);

// The installed hook's answer for one step, for layers that add steps of their own.
std::optional<Error> injected_fault(Op op, const path& p);

}  // namespace qvcam::files

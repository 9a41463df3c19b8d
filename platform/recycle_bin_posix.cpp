#include "platform/recycle_bin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/file_ops.h"
#include "platform/local_time.h"

namespace qvcam {
namespace {

using std::filesystem::path;

// The trash's Path= key: the path with every byte outside the unreserved set and "/" escaped.
std::string escape_path(const std::string& p) {
  std::string out;
  for (unsigned char c : p) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::optional<path> home_trash() {
  if (auto d = env::get("XDG_DATA_HOME")) return path(*d) / "Trash";
  if (auto h = env::get("HOME")) return path(*h) / ".local/share/Trash";
  return std::nullopt;
}

std::optional<dev_t> device_of(const path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// The top folder of the file system that holds `p`.
path top_of(path p) {
  auto dev = device_of(p);
  while (p.has_parent_path() && p.parent_path() != p) {
    auto up = p.parent_path();
    if (device_of(up) != dev) break;
    p = up;
  }
  return p;
}

TrashOutcome refused(int code) { return {code, false, code == EBUSY || code == ETXTBSY}; }

bool make_private_folders(const path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  ::chmod(folder.c_str(), 0700);
  return std::filesystem::is_directory(folder, ec);
}

class FreedesktopTrash final : public RecycleBin {
 public:
  TrashOutcome move_to_bin(const path& entry) override {
    std::error_code ec;
    path full = std::filesystem::absolute(entry, ec).lexically_normal();
    if (ec) return refused(ec.value());
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return refused(errno);
    auto trash = trash_for(full, st.st_dev);
    if (!trash) return refused(EXDEV);
    if (!make_private_folders(*trash / "files") || !make_private_folders(*trash / "info")) return refused(EACCES);
    auto stamp = to_local_time(std::chrono::system_clock::now());
    std::string info =
        fmt::format("[Trash Info]\nPath={}\nDeletionDate={:04}-{:02}-{:02}T{:02}:{:02}:{:02}\n",
                    escape_path(full.string()), stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute,
                    stamp.second);
    std::string name = full.filename().string();
    for (int n = 1; n < 10000; ++n) {
      std::string taken = n == 1 ? name : fmt::format("{}.{}", name, n);
      path info_file = *trash / "info" / (taken + ".trashinfo");
      // The info file is made first and exclusively: it reserves the name.
      if (auto made = files::create_new_file(info_file, info); !made) {
        if (made.error().code == EEXIST) continue;
        return refused(made.error().code);
      }
      path target = *trash / "files" / taken;
      if (::renameat2(AT_FDCWD, full.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
      int code = errno;
      ::unlink(info_file.c_str());
      if (code != EEXIST) return refused(code);
    }
    return refused(EEXIST);
  }

 private:
  // The home trash when it lies on the entry's file system, else ".Trash-<uid>" at its top.
  static std::optional<path> trash_for(const path& entry, dev_t device) {
    if (auto home = home_trash()) {
      path existing = *home;
      while (!existing.empty() && !device_of(existing)) existing = existing.parent_path();
      if (!existing.empty() && device_of(existing) == device) return *home;
    }
    path top = top_of(entry.parent_path());
    if (device_of(top) != device) return std::nullopt;
    return top / (".Trash-" + std::to_string(::getuid()));
  }
};

}  // namespace

RecycleBin& system_recycle_bin() {
  static FreedesktopTrash bin;
  return bin;
}

}  // namespace qvcam

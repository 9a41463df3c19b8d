#include "platform/recycle_bin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// An open folder descriptor, closed with its owner.
class Dir {
 public:
  explicit Dir(int fd = -1) : fd_(fd) {}
  Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Dir& operator=(Dir&&) = delete;
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder `name` inside `parent`, made (0700) when missing. Only a real folder of this account
// is taken: a link at the name is never followed, whatever else stands there is refused.
std::optional<Dir> own_folder(int parent, const char* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return std::nullopt;
  Dir dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  return dir;
}

// A trash opened for one move: its "files" and "info" folders, held open so that nothing swapped
// in at their names afterwards is written into.
struct OpenTrash {
  Dir files;
  Dir info;
  dev_t device = 0;
  path folder;  // for the fault hook
};

std::optional<OpenTrash> open_parts(int trash, const path& folder) {
  auto files = own_folder(trash, "files");
  auto info = files ? own_folder(trash, "info") : std::nullopt;
  struct stat st {};
  if (!info || ::fstat(files->get(), &st) != 0) return std::nullopt;
  return OpenTrash{std::move(*files), std::move(*info), st.st_dev, folder};
}

// The home trash; the folders above it are the account's own and may be links.
std::optional<OpenTrash> open_home_trash(const path& trash) {
  std::error_code ec;
  std::filesystem::create_directories(trash.parent_path(), ec);
  Dir parent(::open(trash.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return std::nullopt;
  auto own = own_folder(parent.get(), trash.filename().c_str());
  if (!own) return std::nullopt;
  return open_parts(own->get(), trash);
}

// ".Trash-<uid>" at the top of a file system that others may write to: used only when it is a
// real folder of this account that no one else can enter (mode 0700), with real "files" and
// "info" folders of its own. Anything else there may be a link or a folder another account
// reads, and the teacher's file must never be moved through it.
std::optional<OpenTrash> open_top_trash(const path& top) {
  Dir root(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::nullopt;
  auto name = ".Trash-" + std::to_string(::getuid());
  auto own = own_folder(root.get(), name.c_str());
  struct stat st {};
  if (!own || ::fstat(own->get(), &st) != 0 || (st.st_mode & 07777) != 0700) return std::nullopt;
  return open_parts(own->get(), top / name);
}

// Creates the info file `name` in `info` holding `text`; 0, or EEXIST when the name is taken,
// or the error of a failed write, which leaves nothing. `shown` names it for the fault hook.
int create_info_file(int info, const std::string& name, const std::string& text, const path& shown) {
  if (auto e = files::injected_fault(files::Op::create, shown)) return e->code;
  int fd = ::openat(info, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  std::string_view rest = text;
  int code = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      code = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) ::unlinkat(info, name.c_str(), 0);
  return code;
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
    auto stamp = to_local_time(std::chrono::system_clock::now());
    std::string info =
        fmt::format("[Trash Info]\nPath={}\nDeletionDate={:04}-{:02}-{:02}T{:02}:{:02}:{:02}\n",
                    escape_path(full.string()), stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute,
                    stamp.second);
    std::string name = full.filename().string();
    for (int n = 1; n < 10000; ++n) {
      std::string taken = n == 1 ? name : fmt::format("{}.{}", name, n);
      std::string info_name = taken + ".trashinfo";
      // The info file is made first and exclusively: it reserves the name.
      if (int made = create_info_file(trash->info.get(), info_name, info, trash->folder / "info" / info_name)) {
        if (made == EEXIST) continue;
        return refused(made);
      }
      if (::renameat2(AT_FDCWD, full.c_str(), trash->files.get(), taken.c_str(), RENAME_NOREPLACE) == 0) return {};
      int code = errno;
      ::unlinkat(trash->info.get(), info_name.c_str(), 0);
      if (code != EEXIST) return refused(code);
    }
    return refused(EEXIST);
  }

 private:
  // The home trash when a rename can reach it from the entry's file system, else ".Trash-<uid>"
  // at the top of that file system when it passes its checks; else none.
  static std::optional<OpenTrash> trash_for(const path& entry, dev_t device) {
    if (auto home = home_trash()) {
      path existing = *home;
      while (!existing.empty() && !device_of(existing)) existing = existing.parent_path();
      if (!existing.empty() && device_of(existing) == device) {
        auto opened = open_home_trash(*home);
        if (opened && opened->device == device) return opened;
      }
    }
    path top = top_of(entry.parent_path());
    if (device_of(top) != device) return std::nullopt;
    auto opened = open_top_trash(top);
    if (opened && opened->device == device) return opened;
    return std::nullopt;
  }
};

}  // namespace

RecycleBin& system_recycle_bin() {
  static FreedesktopTrash bin;
  return bin;
}

}  // namespace qvcam

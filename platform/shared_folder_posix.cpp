#include "platform/shared_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>


namespace qvcam::files {
namespace {

constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

Error errno_error() { return os_error(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// "/"-separated components; empty and "." components are dropped, ".." refused.
Result<std::vector<std::string>> components(std::string_view relative) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    auto part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return os_error(EINVAL);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.empty()) return os_error(EINVAL);
  return out;
}

// A plain file: regular, with no second name (another name writes and reads through to it).
bool plain(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Why an entry is not a plain file: ELOOP for a link or a second name, ENXIO for the rest.
Error not_plain(const struct stat& st) {
  if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)) return os_error(ELOOP);
  return os_error(ENXIO);
}

// Whether an account other than this one or the administrator may put an entry in the folder.
bool open_to_others(const struct stat& folder) {
  if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return true;
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The root, reached from the top one folder at a time: a link is followed only where no other
// account could have put it (a folder of this account's or the administrator's that only they
// write), so a link planted in a folder every account writes into (the program-data folder) is
// never followed on the way to the root. The root's own name is never followed.
Result<Fd> open_root(const path& root) {
  if (!root.is_absolute()) {
    Fd fd(::open(root.c_str(), kFolderOpen));
    if (!fd) return errno == ENOTDIR ? os_error(ELOOP) : errno_error();
    return fd;
  }
  std::vector<std::string> names;
  for (const auto& part : root.relative_path())
    if (!part.empty()) names.push_back(part.string());
  Fd at(::open("/", kFolderOpen));
  if (!at) return errno_error();
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat holder {};
    if (::fstat(at.get(), &holder) != 0) return errno_error();
    const bool last = i + 1 == names.size();
    const int flags = !last && !open_to_others(holder) ? kFolderOpen & ~O_NOFOLLOW : kFolderOpen;
    Fd next(::openat(at.get(), names[i].c_str(), flags));
    if (!next) return errno == ENOTDIR ? os_error(ELOOP) : errno_error();
    at = std::move(next);
  }
  return at;
}

// Opens one folder of the way without following it; a link there is ELOOP.
Result<Fd> open_folder(int at, const std::string& name) {
  Fd fd(::openat(at, name.c_str(), kFolderOpen));
  if (fd) return fd;
  const int code = errno;
  if (code == ENOTDIR) {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return os_error(ELOOP);
  }
  return os_error(code);
}

// The folder holding the last component, walked through real folders only.
struct Way {
  Fd folder;
  path shown;
  std::string leaf;
};
Result<Way> walk_to_leaf(const path& root, std::string_view relative) {
  auto parts = components(relative);
  if (!parts) return parts.error();
  auto fd = open_root(root);
  if (!fd) return fd.error();
  Way way{std::move(*fd), root, parts->back()};
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    auto next = open_folder(way.folder.get(), (*parts)[i]);
    if (!next) return next.error();
    way.folder = std::move(*next);
    way.shown /= (*parts)[i];
  }
  return way;
}

Metadata metadata_of(const struct stat& st) {
  Metadata m;
  m.kind = S_ISREG(st.st_mode) ? Kind::file : S_ISDIR(st.st_mode) ? Kind::folder : S_ISLNK(st.st_mode) ? Kind::link : Kind::other;
  m.size = static_cast<uint64_t>(st.st_size);
  m.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  m.permissions = static_cast<uint32_t>(st.st_mode & 0777);
  return m;
}

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

Look look_of(const struct stat& st) {
  return {plain(st) ? Standing::plain : Standing::foreign, metadata_of(st), st.st_uid, identity_of(st)};
}

// The entry names of an opened folder, "." and ".." left out; 0 or the errno of the failure.
int names_in(int folder, std::vector<std::string>& names) {
  const int listed = ::dup(folder);
  if (listed < 0) return errno;
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    const int code = errno;
    ::close(listed);
    return code;
  }
  while (auto* entry = ::readdir(dir)) {
    std::string n(entry->d_name);
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(dir);
  return 0;
}

// How deep a tree another account made may go before its removal gives up (one open folder a level).
constexpr int kDeepestTree = 64;

// Removes `name` in `at` with everything below it, each entry as an entry: a link inside is
// unlinked, never followed. 0 or the errno of the first failure.
int remove_tree_at(int at, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  if (depth > kDeepestTree) return ELOOP;
  Fd folder(::openat(at, name.c_str(), kFolderOpen));
  if (!folder) return errno;
  // The names are taken first: entries removed while a listing is read may be skipped.
  std::vector<std::string> names;
  if (int code = names_in(folder.get(), names)) return code;
  for (const auto& n : names)
    if (int code = remove_tree_at(folder.get(), n, depth + 1)) return code;
  return ::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

bool is_own(uid_t owner) { return owner == ::geteuid(); }

std::string account_entry_name() { return account_entry_name(::geteuid()); }

std::string account_entry_name(uid_t owner) { return "u" + std::to_string(owner); }

Result<uid_t> make_folder_below(const path& root, std::string_view relative, bool open_to_all) {
  if (auto e = injected_fault(Op::create_folders, root / relative)) return *e;
  auto way = walk_to_leaf(root, relative);
  if (!way) return way.error();
  if (::mkdirat(way->folder.get(), way->leaf.c_str(), open_to_all ? 0777 : 0755) != 0 && errno != EEXIST)
    return errno_error();
  auto folder = open_folder(way->folder.get(), way->leaf);
  if (!folder) return folder.error();
  struct stat st {};
  if (::fstat(folder->get(), &st) != 0) return errno_error();
  // The mode asked at creation is cut by the umask; a folder of this account's made by an older
  // release is opened up too. Done through the folder opened, never through a name.
  constexpr mode_t kOpen = S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;
  if (open_to_all && is_own(st.st_uid) && (st.st_mode & 07777) != kOpen && ::fchmod(folder->get(), kOpen) != 0)
    return errno_error();
  return st.st_uid;
}

bool root_is_linked(const path& root) {
  auto fd = open_root(root);
  return !fd && fd.error().code == ELOOP;
}

Look look_below(const path& root, std::string_view relative) {
  if (injected_fault(Op::metadata, root / relative)) return {};
  auto way = walk_to_leaf(root, relative);
  if (!way) {
    Look out;
    out.standing = way.error().code == ELOOP || way.error().code == ENOTDIR ? Standing::foreign : Standing::missing;
    return out;
  }
  struct stat st {};
  if (::fstatat(way->folder.get(), way->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return look_of(st);
}

Result<std::vector<std::pair<std::string, Look>>> list_below(const path& root, std::string_view relative) {
  if (auto e = injected_fault(Op::list, root / relative)) return *e;
  auto way = walk_to_leaf(root, relative);
  if (!way) return way.error();
  auto folder = open_folder(way->folder.get(), way->leaf);
  if (!folder) return folder.error();
  std::vector<std::string> names;
  if (int code = names_in(folder->get(), names)) return os_error(code);
  std::vector<std::pair<std::string, Look>> out;
  out.reserve(names.size());
  for (auto& name : names) {
    struct stat st {};
    // Gone since it was listed: nothing stands there.
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.emplace_back(std::move(name), look_of(st));
  }
  return out;
}

std::optional<FileIdentity> HeldFile::identity_now() const {
  struct stat st {};
  if (::fstat(reader_.fd_, &st) != 0) return std::nullopt;
  return identity_of(st);
}

Result<std::string> HeldFile::read_part(uint64_t first, uint64_t length) {
  // A length past the file's end or beyond what memory holds is refused before anything is
  // allocated for it: the file may be another account's, of any length.
  struct stat st {};
  if (::fstat(reader_.fd_, &st) != 0) return errno_error();
  const auto now = static_cast<uint64_t>(st.st_size);
  if (first > now || length > now - first) return os_error(EIO);
  std::string out;
  if (length > out.max_size()) return os_error(EFBIG);
  try {
    out.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return os_error(ENOMEM);
  }
  for (size_t done = 0; done < out.size();) {
    auto n = read_at(first + done, out.data() + done, out.size() - done);
    if (!n) return n.error();
    if (*n == 0) return os_error(EIO);
    done += *n;
  }
  return out;
}

bool can_replace_below(const path& root, std::string_view relative) {
  if (injected_fault(Op::metadata, root / relative)) return true;
  auto way = walk_to_leaf(root, relative);
  if (!way) return true;
  struct stat st {};
  if (::fstatat(way->folder.get(), way->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  const uid_t me = ::geteuid();
  // The administrator's account (here: root) replaces any entry.
  if (me == 0 || st.st_uid == me) return true;
  struct stat folder {};
  if (::fstat(way->folder.get(), &folder) != 0) return true;
  return (folder.st_mode & S_ISVTX) == 0 || folder.st_uid == me;
}

Result<HeldFile> open_below(const path& root, std::string_view relative) {
  const path shown = root / relative;
  if (auto e = injected_fault(Op::open, shown)) return *e;
  auto way = walk_to_leaf(root, relative);
  if (!way) return way.error().code == ENOTDIR ? os_error(ELOOP) : way.error();
  struct stat st {};
  if (::fstatat(way->folder.get(), way->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error();
  if (!plain(st)) return not_plain(st);
  // Opened without following or waiting; what was opened decides.
  Fd fd(::openat(way->folder.get(), way->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno_error();
  if (::fstat(fd.get(), &st) != 0) return errno_error();
  if (!plain(st)) return not_plain(st);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_error();
  return HeldFile(fd.release(), identity_of(st), st.st_uid, shown);
}

WayFolder::WayFolder(WayFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      leaf_(std::move(other.leaf_)),
      removed_(std::move(other.removed_)) {}

WayFolder& WayFolder::operator=(WayFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
    leaf_ = std::move(other.leaf_);
    removed_ = std::move(other.removed_);
  }
  return *this;
}

WayFolder::~WayFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> WayFolder::clear_leaf() {
  struct stat st {};
  if (::fstatat(fd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? false : Result<bool>(errno_error());
  if (!S_ISDIR(st.st_mode)) return false;
  if (auto e = injected_fault(Op::remove, folder_ / leaf_)) return *e;
  if (int code = remove_tree_at(fd_, leaf_, 0)) return os_error(code);
  return true;
}

// The account is in the name: another account's entry at a shared name would stop every move.
std::string moving_name(std::string_view leaf) {
  return "." + std::string(leaf) + "." + account_entry_name() + ".qvmove";
}

std::string earlier_moving_name(std::string_view leaf) { return "." + std::string(leaf) + ".qvmove"; }

Result<void> WayFolder::move_in(const path& root, std::string_view from, const HeldFile& held) {
  if (auto e = injected_fault(Op::rename, folder_ / leaf_)) return *e;
  auto source = walk_to_leaf(root, from);
  if (!source) return source.error();
  // The name is moved, not the handle: what moves is first checked under a name of its own, so the
  // entry standing at the target is replaced only by the file that was checked.
  struct stat here {}, there {};
  const bool moving = ::fstat(fd_, &here) == 0 && ::fstat(source->folder.get(), &there) == 0 &&
                      here.st_dev == there.st_dev && here.st_ino == there.st_ino &&
                      source->leaf.starts_with('.') && source->leaf.ends_with(".qvmove");
  const std::string work = moving ? source->leaf : moving_name(source->leaf);
  if (!moving) {
    if (::unlinkat(fd_, work.c_str(), 0) != 0 && errno != ENOENT) return errno_error();
    if (::renameat(source->folder.get(), source->leaf.c_str(), fd_, work.c_str()) != 0) return errno_error();
  }
  struct stat st {};
  if (::fstatat(fd_, work.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != held.identity().device ||
      st.st_ino != held.identity().inode) {
    (void)::unlinkat(fd_, work.c_str(), 0);
    return os_error(ESTALE);
  }
  auto moved_back = [&](int code) -> Result<void> {
    // Back where a later replay finds it (a file already under its work name stays there).
    if (!moving && ::renameat(fd_, work.c_str(), source->folder.get(), source->leaf.c_str()) != 0)
      (void)::unlinkat(fd_, work.c_str(), 0);
    return os_error(code);
  };
  if (auto e = injected_fault(Op::rename, folder_ / work)) return moved_back(e->code);
  if (::renameat(fd_, work.c_str(), fd_, leaf_.c_str()) != 0) return moved_back(errno);
  return {};
}

Result<void> WayFolder::copy_in(HeldFile& from, std::string_view work) {
  const std::string name(work);
  const path shown = folder_ / name;
  auto failed = [&](Error e) -> Result<void> {
    (void)::unlinkat(fd_, name.c_str(), 0);
    return e;
  };
  if (auto e = injected_fault(Op::copy, shown)) return *e;
  // Whatever stands at the work name goes first; the copy is made new, never written through.
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return errno_error();
  Fd out(::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return errno_error();
  std::vector<char> buffer(1 << 18);
  for (uint64_t at = 0;;) {
    auto n = from.read_at(at, buffer.data(), buffer.size());
    if (!n) return failed(n.error());
    if (*n == 0) break;
    for (size_t done = 0; done < *n;) {
      ssize_t w = ::write(out.get(), buffer.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(errno_error());
      }
      done += static_cast<size_t>(w);
    }
    at += *n;
  }
  if (auto e = injected_fault(Op::flush, shown)) return failed(*e);
  if (::fsync(out.get()) != 0) return failed(errno_error());
  if (auto e = injected_fault(Op::rename, folder_ / leaf_)) return failed(*e);
  if (::renameat(fd_, name.c_str(), fd_, leaf_.c_str()) != 0) return failed(errno_error());
  return {};
}

Result<void> WayFolder::remove() {
  if (auto e = injected_fault(Op::remove, folder_ / leaf_)) return *e;
  if (::unlinkat(fd_, leaf_.c_str(), 0) != 0) return errno_error();
  return {};
}

Result<void> WayFolder::sync() {
  if (auto e = injected_fault(Op::flush, folder_)) return *e;
  if (::fsync(fd_) != 0) return errno_error();
  return {};
}

Result<WayFolder> make_way_below(const path& root, std::string_view relative, bool make, Kind* blocked) {
  auto parts = components(relative);
  if (!parts) return parts.error();
  auto opened = open_root(root);
  if (!opened) return opened.error();
  Fd at = std::move(*opened);
  path shown = root;
  std::string walked;
  std::vector<Removed> removed;
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    shown /= name;
    walked += (walked.empty() ? "" : "/") + name;
    struct stat st {};
    bool present = ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) return errno_error();
    if (present && !S_ISDIR(st.st_mode)) {
      const Kind kind = metadata_of(st).kind;
      auto stopped = [&](Error e) {
        if (blocked) *blocked = kind;
        return e;
      };
      if (!make) return stopped(os_error(kind == Kind::link ? ELOOP : ENOTDIR));
      // The entry itself goes (a link's target is never looked at): a file where a folder belongs
      // would keep every file below it out for good.
      if (auto e = injected_fault(Op::remove, shown)) return stopped(*e);
      if (::unlinkat(at.get(), name.c_str(), 0) != 0) return stopped(errno_error());
      removed.push_back({walked, kind});
      present = false;
    }
    if (!present) {
      if (!make) return os_error(ENOENT);
      if (auto e = injected_fault(Op::create_folders, shown)) return *e;
      if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno_error();
    }
    auto next = open_folder(at.get(), name);
    if (!next) {
      if (blocked) *blocked = next.error().code == ELOOP ? Kind::link : Kind::other;
      return next.error();
    }
    at = std::move(*next);
  }
  return WayFolder(at.release(), std::move(shown), parts->back(), std::move(removed));
}

Result<std::string> read_below(const path& root, std::string_view relative, uint64_t most, uid_t* owner) {
  auto held = open_below(root, relative);
  if (!held) return held.error();
  if (held->size() > most) return os_error(EFBIG);
  auto bytes = held->read_part(0, held->size());
  if (!bytes) return bytes.error();
  if (owner) *owner = held->owner();
  return bytes;
}

Result<void> remove_below(const path& root, std::string_view relative) {
  auto way = make_way_below(root, relative, false);
  if (!way) return way.error();
  return way->remove();
}

}  // namespace qvcam::files

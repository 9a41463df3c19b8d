#include "platform/files.h"
#include "platform/write_road_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace qvcam {

Error os_error(int code) {
  return Error{std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")", code};
}

namespace files {
namespace {

std::mutex hook_mutex;
FaultHook hook;

std::optional<Error> injected(Op op, const path& p) {
  FaultHook h;
  {
    std::lock_guard g(hook_mutex);
    h = hook;
  }
  if (!h) return std::nullopt;
  if (auto code = h(op, p)) return os_error(*code);
  return std::nullopt;
}

Error last_error() { return os_error(errno); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Result<void> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> write_fd(int fd, const path& file, std::string_view bytes) {
  if (auto e = injected(Op::write, file)) return *e;
  return write_all_fd(fd, bytes);
}

// Why an entry is not a file this layer writes, or nothing when it is one.
std::optional<Error> refused_for_writing(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_error(ENXIO);
  // Another name of the same file writes through to it as a symbolic link would.
  if (st.st_nlink > 1) return os_error(ELOOP);
  return std::nullopt;
}

Result<void> write_and_close(Fd fd, const path& file, std::string_view bytes, bool durable) {
  if (auto r = write_fd(fd.get(), file, bytes); !r) return r;
  if (durable) {
    if (auto e = injected(Op::flush, file)) return *e;
    if (::fsync(fd.get()) != 0) return last_error();
  }
  return {};
}

}  // namespace

namespace road {

Result<int> open_for_writing(const path& file, int flags, Create create, mode_t mode) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    if (create == Create::fresh) return os_error(EEXIST);
    if (auto refused = refused_for_writing(st)) return *refused;
  } else if (errno != ENOENT) {
    return last_error();
  }
  int how = flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (create == Create::maybe) how |= O_CREAT;
  if (create == Create::fresh) how |= O_CREAT | O_EXCL;
  Fd fd(::open(file.c_str(), how, mode));
  if (!fd) return last_error();
  // What was opened decides: an entry swapped in after the look is refused as well.
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (auto refused = refused_for_writing(st)) return *refused;
  int now = ::fcntl(fd.get(), F_GETFL);
  if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return last_error();
  return fd.release();
}

bool own_for_reading(nlink_t links, uid_t owner, uid_t me, std::optional<uid_t> link_owner) {
  if (link_owner) return *link_owner == me && owner == me;
  return links <= 1 || owner == me;
}

Result<Resolved> resolve_own_links(const path& name) {
  constexpr int kMostLinks = 40;
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return last_error();
  if (!S_ISLNK(st.st_mode)) return Resolved{name, false};
  // Walked from the folder as the system sees it, so ".." in a link's text means what it means
  // to the system.
  std::error_code ec;
  path at = std::filesystem::canonical(name.has_parent_path() ? name.parent_path() : path("."), ec);
  if (ec) return os_error(ec.value());
  std::vector<path> rest{name.filename()};  // the steps still to take, the next one last
  int followed = 0;
  while (!rest.empty()) {
    path step = std::move(rest.back());
    rest.pop_back();
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      at = at.parent_path();
      continue;
    }
    path next = at / step;
    if (::lstat(next.c_str(), &st) != 0) return last_error();
    if (!S_ISLNK(st.st_mode)) {
      if (!rest.empty() && !S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
      at = std::move(next);
      continue;
    }
    const bool folder = !rest.empty();
    if (st.st_uid != me && !(folder && st.st_uid == 0)) return os_error(ELOOP);
    if (++followed > kMostLinks) return os_error(ELOOP);
    path text = std::filesystem::read_symlink(next, ec);
    if (ec) return os_error(ec.value());
    if (text.is_absolute()) at = text.root_path();
    const path relative = text.relative_path();
    std::vector<path> steps(relative.begin(), relative.end());
    rest.insert(rest.end(), steps.rbegin(), steps.rend());
  }
  return Resolved{at, true};
}

Result<void> clear_work_name(const path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

Result<int> open_work_file(const path& file, int flags, mode_t mode) {
  if (auto cleared = clear_work_name(file); !cleared) return cleared.error();
  return open_for_writing(file, flags, Create::fresh, mode);
}

}  // namespace road

ScopedFaults::ScopedFaults(FaultHook h) {
  std::lock_guard g(hook_mutex);
  hook = std::move(h);
}

ScopedFaults::~ScopedFaults() {
  std::lock_guard g(hook_mutex);
  hook = nullptr;
}

Result<void> create_folders(const path& folder) {
  if (auto e = injected(Op::create_folders, folder)) return *e;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return os_error(ec.value());
  if (!std::filesystem::is_directory(folder, ec)) return os_error(ENOTDIR);
  return {};
}

namespace {

Result<std::string> read_whole(Reader& in, int fd, uint64_t most) {
  if (in.size() > most) return os_error(EFBIG);
  std::string out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(in.size(), 64u << 20)));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Grown while read.
    if (out.size() > most) return os_error(EFBIG);
  }
  return out;
}

}  // namespace

Result<std::string> read_all(const path& file, uint64_t most) {
  if (auto e = injected(Op::read, file)) return *e;
  auto in = Reader::open_regular(file);
  if (!in) return in.error();
  return read_whole(*in, in->fd_, most);
}

Result<std::string> read_own(const path& file, uint64_t most) {
  if (auto e = injected(Op::read, file)) return *e;
  auto in = Reader::open_regular(file, /*own=*/true);
  if (!in) return in.error();
  return read_whole(*in, in->fd_, most);
}

std::optional<path> own_link_target(const path& name) {
  auto resolved = road::resolve_own_links(name);
  if (!resolved || !resolved->through_link) return std::nullopt;
  struct stat st {};
  if (::lstat(resolved->file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!road::own_for_reading(st.st_nlink, st.st_uid, ::geteuid(), ::geteuid())) return std::nullopt;
  return resolved->file;
}

std::optional<path> own_link_folder(const path& name) {
  auto resolved = road::resolve_own_links(name);
  if (!resolved || !resolved->through_link) return std::nullopt;
  struct stat st {};
  if (::lstat(resolved->file.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  return resolved->file;
}

Result<void> write_file(const path& file, std::string_view bytes, bool durable) {
  if (auto e = injected(Op::create, file)) return *e;
  auto fd = road::open_for_writing(file, O_WRONLY, road::Create::maybe, 0644);
  if (!fd) return fd.error();
  Fd out(*fd);
  if (::ftruncate(out.get(), 0) != 0) return last_error();
  return write_and_close(std::move(out), file, bytes, durable);
}

Result<void> write_work_file(const path& work, std::string_view bytes, bool durable,
                             std::optional<uint32_t> permissions) {
  if (auto e = injected(Op::create, work)) return *e;
  auto fd = road::open_work_file(work, O_WRONLY, 0644);
  if (!fd) return fd.error();
  Fd out(*fd);
  if (permissions && ::fchmod(out.get(), static_cast<mode_t>(*permissions & 0777)) != 0) return last_error();
  return write_and_close(std::move(out), work, bytes, durable);
}

Result<void> replace_file(const path& target, const path& work, std::string_view bytes) {
  auto r = write_work_file(work, bytes, /*durable=*/true);
  if (r) r = rename_replace(work, target);
  if (!r) (void)::unlink(work.c_str());
  return r;
}

Result<void> write_private_file(const path& file, std::string_view bytes) {
  if (auto e = injected(Op::create, file)) return *e;
  auto fd = road::open_for_writing(file, O_WRONLY, road::Create::maybe, 0600);
  if (!fd) return fd.error();
  Fd out(*fd);
  if (::fchmod(out.get(), 0600) != 0 || ::ftruncate(out.get(), 0) != 0) return last_error();
  return write_and_close(std::move(out), file, bytes, false);
}

Result<void> append(const path& file, std::string_view bytes) {
  if (auto e = injected(Op::append, file)) return *e;
  auto opened = road::open_for_writing(file, O_WRONLY | O_APPEND, road::Create::maybe, 0644);
  if (!opened) return opened.error();
  Fd fd(*opened);
  if (auto e = injected(Op::write, file)) return *e;
  // Bytes of a write that stopped part-way (a full disk, a file-size cap) are cut off again, so
  // that a retry follows the last whole append instead of a torn piece. Other processes append
  // to the same file (log lines): only our own bytes are cut, and only while they are still last.
  off_t start = -1, end = -1;
  bool ours_whole = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      struct stat now {};
      if (start >= 0 && ours_whole && ::fstat(fd.get(), &now) == 0 && now.st_size == end)
        (void)::ftruncate(fd.get(), start);
      return os_error(code);
    }
    // Each write lands at the end of the file as it is then; the offset follows our bytes.
    off_t after = ::lseek(fd.get(), 0, SEEK_CUR);
    if (after < 0) ours_whole = false;
    else if (start < 0) start = after - n;
    else if (after - n != end) ours_whole = false;
    end = after;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> rename_replace(const path& from, const path& to) {
  if (auto e = injected(Op::rename, to)) return *e;
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

Result<void> copy_replace(const path& from, const path& to) {
  if (auto e = injected(Op::copy, to)) return *e;
  auto in = Reader::open_regular(from, /*own=*/true);
  if (!in) return in.error();
  auto opened = road::open_work_file(to, O_WRONLY, 0644);
  if (!opened) return opened.error();
  Fd out(*opened);
  // The copy is for the same eyes as the file: a private file's copy stays private.
  struct stat st {};
  if (::fstat(in->fd_, &st) != 0 || ::fchmod(out.get(), st.st_mode & 0777) != 0) return last_error();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in->fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    if (auto w = write_all_fd(out.get(), {buffer, static_cast<size_t>(n)}); !w) return w;
  }
}

Result<void> remove(const path& file) {
  if (auto e = injected(Op::remove, file)) return *e;
  if (::unlink(file.c_str()) != 0) return last_error();
  return {};
}

Result<std::vector<std::string>> list(const path& folder) {
  if (auto e = injected(Op::list, folder)) return *e;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return last_error();
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::optional<Error> injected_fault(Op op, const path& p) { return injected(op, p); }

bool exists(const path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool nothing_there(const Error& e) { return e.code == ENOENT || e.code == ENOTDIR || e.code == EISDIR; }

std::string unreadable_reason(const Error& e) {
  switch (e.code) {
    case ENXIO:
      return "it is not a plain file";
    case EACCES:
    case EPERM:
      return "access to it is denied";
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return "another program is using it";
    case EIO:
      return "the drive could not read it";
    default:
      return e.text;
  }
}

bool passing_fault(const Error& e) { return e.code == EBUSY || e.code == ETXTBSY || e.code == EAGAIN; }

}  // namespace files
}  // namespace qvcam

namespace qvcam::files {
namespace {

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::file;
  if (S_ISDIR(mode)) return Kind::folder;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

// The entries named `names` in the folder `prefix` (relative to `root`), and what lies under them.
// A folder that cannot be listed, or an entry that cannot be read, yields nothing: one of them
// never hides the rest of the tree.
void walk_into(const path& root, const std::string& prefix, const std::vector<std::string>& names,
               std::vector<WalkEntry>& out) {
  for (const auto& name : names) {
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    auto meta = metadata(root / relative, false);
    if (!meta) continue;
    out.push_back({relative, meta->kind});
    if (meta->kind != Kind::folder) continue;
    if (auto inside = list(root / relative)) walk_into(root, relative, *inside, out);
  }
}

}  // namespace

Result<Metadata> metadata(const path& p, bool follow_links) {
  if (auto e = injected(Op::metadata, p)) return *e;
  struct stat st {};
  int rc = follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return last_error();
  Metadata m;
  m.kind = kind_of(st.st_mode);
  m.size = static_cast<uint64_t>(st.st_size);
  m.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  m.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  m.own = st.st_uid == ::geteuid();
  m.permissions = static_cast<uint32_t>(st.st_mode & 0777);
  return m;
}

Result<uint64_t> free_space(const path& p) {
  if (auto e = injected(Op::free_space, p)) return *e;
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return last_error();
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

Result<std::vector<WalkEntry>> walk(const path& root) {
  if (auto e = injected(Op::walk, root)) return *e;
  auto names = list(root);
  if (!names) return names.error();
  std::vector<WalkEntry> out;
  walk_into(root, "", *names, out);
  return out;
}

Reader::Reader(Reader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), file_(std::move(other.file_)) {}
Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    file_ = std::move(other.file_);
  }
  return *this;
}
Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> Reader::read(char* buffer, size_t size) {
  if (auto e = injected(Op::read, file_)) return *e;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<size_t> Reader::read_at(uint64_t offset, char* buffer, size_t size) {
  if (auto e = injected(Op::read, file_)) return *e;
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<Reader> Reader::open_regular(const path& file, bool own) {
  // Without O_NONBLOCK, opening a pipe waits for a writer and a device may wait for its line;
  // the kind is then read from what was opened, so an entry swapped after a look cannot slip in.
  const int how = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  std::optional<uid_t> link_owner;
  int opened = ::open(file.c_str(), own ? how | O_NOFOLLOW : how);
  if (opened < 0 && own && errno == ELOOP) {
    // A symbolic link at the name: followed only through links of this account's own, one at a
    // time; what it reaches is then judged below as what was opened.
    auto resolved = road::resolve_own_links(file);
    if (!resolved) return resolved.error();
    link_owner = ::geteuid();
    opened = ::open(resolved->file.c_str(), how | O_NOFOLLOW);
  }
  Fd fd(opened);
  if (!fd) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (own && S_ISREG(st.st_mode) && !road::own_for_reading(st.st_nlink, st.st_uid, ::geteuid(), link_owner)) {
    return os_error(ELOOP);
  }
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_error(ENXIO);
  // Reads of a regular file go on as blocking reads.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  int owned = fd.get();
  Reader reader(owned, static_cast<uint64_t>(st.st_size), file);
  fd.release();
  return reader;
}

Result<Reader> open_read(const path& file) {
  if (auto e = injected(Op::open, file)) return *e;
  return Reader::open_regular(file);
}

Appender::Appender(Appender&& other) noexcept : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)) {}
Appender& Appender::operator=(Appender&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
  }
  return *this;
}
Appender::~Appender() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Appender::write(std::string_view bytes) {
  if (auto e = injected(Op::append, file_)) return *e;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> Appender::sync() {
  if (auto e = injected(Op::flush, file_)) return *e;
  if (::fsync(fd_) != 0) return last_error();
  return {};
}

void Appender::start_flush() { (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

Result<Appender> open_append(const path& file) {
  if (auto e = injected(Op::open, file)) return *e;
  auto fd = road::open_for_writing(file, O_WRONLY | O_APPEND, road::Create::maybe, 0644);
  if (!fd) return fd.error();
  return Appender(*fd, file);
}

Result<void> settle_resumable(const path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  if (!refused_for_writing(st)) return {};
  return road::clear_work_name(file);
}

Result<Appender> open_resume(const path& file) {
  if (auto e = injected(Op::open, file)) return *e;
  if (auto settled = settle_resumable(file); !settled) return settled.error();
  auto fd = road::open_for_writing(file, O_WRONLY | O_APPEND, road::Create::maybe, 0644);
  if (!fd) return fd.error();
  return Appender(*fd, file);
}

Result<void> sync_path(const path& p) {
  if (auto e = injected(Op::flush, p)) return *e;
  // Opened without following or waiting: a pipe at the name would hold the open for ever.
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return os_error(ENXIO);
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

Result<void> sync_volume(const path& p) {
  if (auto e = injected(Op::flush, p)) return *e;
  // Any entry on the volume will do, but never one whose open waits (a pipe).
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return last_error();
  if (::syncfs(fd.get()) != 0) return last_error();
  return {};
}

Result<void> remove_folder(const path& folder) {
  if (auto e = injected(Op::remove, folder)) return *e;
  if (::rmdir(folder.c_str()) != 0) return last_error();
  return {};
}

bool can_hold(const path& p) {
  if (p.native().size() >= PATH_MAX) return false;
  for (const auto& part : p)
    if (part.native().size() > NAME_MAX) return false;
  return true;
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {

// The one open of every lock file: for reading only, which is all a lock needs, so that another
// account's lock file in a folder every account shares (opened for writing: EACCES) locks all the
// same. Made when missing with `permissions`, whatever the umask, when the file is this account's.
Result<int> open_lock(const path& file, mode_t permissions) {
  if (auto e = injected(Op::lock, file)) return *e;
  auto opened = road::open_for_writing(file, O_RDONLY, road::Create::maybe, permissions);
  if (!opened) return opened.error();
  Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != permissions && ::fchmod(fd.get(), permissions) != 0)
    return last_error();
  return fd.release();
}

}  // namespace

Result<LockFile> lock_exclusive(const path& file) {
  // Every account's program takes it: readable by all.
  auto opened = open_lock(file, 0644);
  if (!opened) return opened.error();
  Fd fd(*opened);
  // flock locks belong to the open file, so a second open in this process is refused too.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return last_error();
  return LockFile(fd.release());
}

Result<int> open_lock_file(const path& file) { return open_lock(file, 0600); }

namespace {

// The whole text of a file of /proc (which stat gives no size for); none when unreadable.
std::optional<std::string> read_kernel_table(const char* name) {
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd in(fd);
  std::string table;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    table.append(buffer, static_cast<size_t>(n));
  }
  return table;
}

std::optional<unsigned> number_in(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A mount point as mountinfo writes it: blanks, tabs, line ends and backslashes as three octal digits.
std::string unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      if (auto code = number_in(text.substr(i + 1, 3), 8)) {
        out.push_back(static_cast<char>(*code));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool lies_under(std::string_view file, std::string_view folder) {
  if (folder == "/") return file.starts_with('/');
  return file.starts_with(folder) && (file.size() == folder.size() || file[folder.size()] == '/');
}

}  // namespace

bool lock_table_lists(std::string_view table, const std::vector<LockKey>& keys) {
  // "1: POSIX  ADVISORY  WRITE 1234 fe:00:5678 0 EOF": the sixth word names the file, device
  // numbers in hexadecimal; a waiter's line has "->" after the number and holds nothing.
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> words;
    for (size_t at = 0; at < line.size();) {
      while (at < line.size() && line[at] == ' ') ++at;
      size_t stop = line.find(' ', at);
      if (stop == std::string_view::npos) stop = line.size();
      if (stop > at) words.push_back(line.substr(at, stop - at));
      at = stop;
    }
    if (words.size() < 6 || words[1] == "->") continue;
    std::string_view id = words[5];
    auto first = id.find(':'), last = id.rfind(':');
    if (first == std::string_view::npos || first == last) continue;
    auto major = number_in(id.substr(0, first), 16);
    auto minor = number_in(id.substr(first + 1, last - first - 1), 16);
    uint64_t inode = 0;
    auto [inode_end, ec] = std::from_chars(id.data() + last + 1, id.data() + id.size(), inode);
    if (!major || !minor || ec != std::errc{} || inode_end != id.data() + id.size() || last + 1 == id.size())
      continue;
    for (const auto& key : keys)
      if (key.major == *major && key.minor == *minor && key.inode == inode) return true;
  }
  return false;
}

std::optional<std::pair<unsigned, unsigned>> mount_device(std::string_view mountinfo, std::string_view file) {
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the third word is the
  // file system's device in decimal, the fifth the mount point. The deepest mount point holding
  // the file wins, and of equal ones the last (mounted over the others).
  std::optional<std::pair<unsigned, unsigned>> found;
  size_t found_depth = 0;
  size_t start = 0;
  while (start < mountinfo.size()) {
    size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string_view line = mountinfo.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> words;
    for (size_t at = 0; at < line.size() && words.size() < 5;) {
      size_t stop = line.find(' ', at);
      if (stop == std::string_view::npos) stop = line.size();
      words.push_back(line.substr(at, stop - at));
      at = stop + 1;
    }
    if (words.size() < 5) continue;
    auto colon = words[2].find(':');
    if (colon == std::string_view::npos) continue;
    auto major = number_in(words[2].substr(0, colon), 10);
    auto minor = number_in(words[2].substr(colon + 1), 10);
    const std::string point = unescaped(words[4]);
    if (!major || !minor || !lies_under(file, point)) continue;
    if (found && point.size() < found_depth) continue;
    found = std::pair{*major, *minor};
    found_depth = point.size();
  }
  return found;
}

bool locked_elsewhere(const path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // never made, or not a file
  // Read from the kernel's table without opening the file: a lock taken to test would make the
  // holder's own lock fail in that moment, and closing any descriptor of the file drops the
  // record locks this process holds on it (the browser's database runs in this process).
  auto table = read_kernel_table("/proc/locks");
  if (!table) return true;  // cannot tell: the caller waits as long as it would for a lock
  // The table names the file system by its superblock's device, which stat gives as well except
  // on file systems with a device of their own per subvolume (btrfs): the mount's device, as
  // mountinfo names it, is that one.
  std::vector<LockKey> keys{{::major(st.st_dev), ::minor(st.st_dev), static_cast<uint64_t>(st.st_ino)}};
  std::error_code ec;
  auto where = std::filesystem::weakly_canonical(file.parent_path(), ec);
  if (auto mounts = read_kernel_table("/proc/self/mountinfo"); mounts && !ec) {
    if (auto device = mount_device(*mounts, (where / file.filename()).string()))
      keys.push_back({device->first, device->second, static_cast<uint64_t>(st.st_ino)});
  }
  return lock_table_lists(*table, keys);
}

}  // namespace qvcam::files

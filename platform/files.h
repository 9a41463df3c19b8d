#pragma once
// The file system, through one layer so tests can make any step fail (CI runs as root, where
// permissions cannot make a write fail). Errors carry the system's message and code.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace qvcam::files {

using std::filesystem::path;

enum class Op {
  create_folders,
  create,
  write,
  flush,
  rename,
  copy,
  remove,
  read,
  list,
  append,
  metadata,
  free_space,
  walk,
  open,
  lock
};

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

// Every write of this layer opens through one road: the entry at the name is looked at without
// following it, and only a regular file of its own is written. A link (symbolic, or a file with
// another hard link) fails with ELOOP, a folder with EISDIR, a pipe, socket or device with ENXIO,
// at once: a name in a folder the teacher can reach may be any of these, and writing through a
// link lands in another file, opening a pipe waits for a reader for ever.
//
// Work files (a name written and then renamed over its target, or resumed) take a second road:
// whatever stands at the work name but a folder is removed first, and the file is made new.

Result<void> create_folders(const path& folder);
// The whole of a regular file (see Reader: nothing else is waited on). Op::read. A file longer
// than `most` bytes is not read: EFBIG.
Result<std::string> read_all(const path& file, uint64_t most = UINT64_MAX);
// read_all for a name anyone else may have placed (the program's own state files, what it serves
// or copies): only a regular file of its own is read. Another account's symbolic link (at the name
// or anywhere on the way its links lead), a link to another account's file, or a file of another
// account with another hard link, fails with ELOOP,
// the rest as read_all (a link to a folder with EISDIR, to a pipe or device with ENXIO): read
// through such a link, the bytes of any file it reaches would be kept, shown or copied as ours.
// This account's own file under a second name (a dedup tool or a linked snapshot made it) or
// behind its own symbolic link (dotfile managers and sync tools keep files so) reads as any other.
Result<std::string> read_own(const path& file, uint64_t most);
// Where this account's own symbolic link at `name` leads, when it is a regular file of this
// account that read_own reads through it (further links followed one at a time, each of them
// this account's as well); nothing for anything else at the name. A write meant to keep such a
// link replaces that file instead of the link.
std::optional<path> own_link_target(const path& name);
// The same for a folder: where this account's own symbolic link at `name` leads when it is a
// folder of this account, every link on the way this account's too; nothing for anything else.
std::optional<path> own_link_folder(const path& name);
// Creates or empties `file`, writes `bytes`, and with `durable` forces them to the disk.
Result<void> write_file(const path& file, std::string_view bytes, bool durable = false);
// The same for a work file: its name is cleared first, the file made new (Op::create). With
// `permissions` (read, write and run bits of owner, group and others) it gets exactly those, as
// a work file that replaces a private file must.
Result<void> write_work_file(const path& work, std::string_view bytes, bool durable = false,
                             std::optional<uint32_t> permissions = std::nullopt);
// Replaces `target` in one step: the bytes go to the work file `work` (cleared first, forced to
// the disk), which is then renamed over `target`. A failure leaves `target` as it was and removes
// the work file. Op::create, Op::write, Op::flush, Op::rename.
Result<void> replace_file(const path& target, const path& work, std::string_view bytes);
// write_file for a file only this account may read (a secret); an existing file is made so.
Result<void> write_private_file(const path& file, std::string_view bytes);
// Appends at the end, creating the file when missing. A failed append adds nothing: what it
// wrote before failing is cut off again, unless another writer has appended behind it.
Result<void> append(const path& file, std::string_view bytes);
// Replaces `to` in one step.
Result<void> rename_replace(const path& from, const path& to);
// Copies the regular file of its own `from` (a link there fails as for read_own) to `to`, a work
// name: whatever but a folder stands at `to` is removed first (a link there is replaced, never
// written through), and `to` is made new with the permission bits of `from`.
Result<void> copy_replace(const path& from, const path& to);
Result<void> remove(const path& file);
// Entry names (not paths) of a folder, in the order the system lists them.
Result<std::vector<std::string>> list(const path& folder);
bool exists(const path& p);
// Whether a failed look at, or open of, a name says no file stands there (no entry, a part of the
// way is not a folder, or a folder at the name), rather than an entry there that cannot be read
// (held by another program, an access rule, not a plain file): a reader must never take the
// second for the first.
bool nothing_there(const Error& e);
// Why an entry that is there could not be read, in words for the teacher.
std::string unreadable_reason(const Error& e);
// Whether that fault passes by itself (another program holds the entry for a moment), so that
// trying again may read it; a pipe, an access rule or a drive that cannot read it stay.
bool passing_fault(const Error& e);
// The header an unreadable answer carries when its fault passes (see passing_fault).
inline constexpr const char* kPassingFaultHeader = "Retry-After";

// The installed hook's answer for one step, for layers that add steps of their own.
std::optional<Error> injected_fault(Op op, const path& p);

enum class Kind { file, folder, link, other };

struct Metadata {
  Kind kind = Kind::other;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // last write, nanoseconds since 1970-01-01 UTC (negative before)
  // Last change of the entry itself, nanoseconds as above: a write, a new or removed entry of a
  // folder, and its own rename or move all count.
  int64_t changed_ns = 0;
  uint32_t permissions = 0;  // read, write and run bits of owner, group and others
  bool own = false;          // this account owns it
};
// With `follow_links` a link reports its target (a dangling link fails); without, the link itself.
Result<Metadata> metadata(const path& p, bool follow_links);

// Bytes available to this process on the volume that holds `p`.
Result<uint64_t> free_space(const path& p);

struct WalkEntry {
  std::string relative;  // components joined by "/"
  Kind kind = Kind::other;
};
// Everything below `root`, depth first, without following links into other folders. Only the
// root's own listing fails the walk; a folder below it that cannot be listed, or an entry whose
// metadata cannot be read, is left out with what lies under it.
Result<std::vector<WalkEntry>> walk(const path& root);

class MappedFile;
class HeldFile;

// A regular file opened for reading. The open never waits on what it finds: any name in a folder
// the teacher can reach may be a pipe, a device or a socket, and opening one of those could hold
// its reader for ever. Only a regular file opens; anything else fails at once (a folder with
// EISDIR, the rest with ENXIO). read_all, open_read and MappedFile all open through here; every
// read passes the fault hook (Op::read).
class Reader {
 public:
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  ~Reader();
  // Up to `size` bytes; 0 at the end of the file.
  Result<size_t> read(char* buffer, size_t size);
  // Up to `size` bytes from `offset`, leaving the position alone; 0 at or past the end.
  Result<size_t> read_at(uint64_t offset, char* buffer, size_t size);
  // The file's length when it was opened.
  uint64_t size() const { return size_; }

 private:
  friend Result<Reader> open_read(const path& file);
  friend Result<std::string> read_all(const path& file, uint64_t most);
  friend Result<std::string> read_own(const path& file, uint64_t most);
  friend Result<void> copy_replace(const path& from, const path& to);
  friend class MappedFile;
  // A file of the shared folder is opened by its own walk and read through here.
  friend class HeldFile;
  // The one open of every reader; it passes no fault hook (each caller passes its own). With
  // `own`, a link at the name is refused (ELOOP) as read_own says.
  static Result<Reader> open_regular(const path& file, bool own = false);
  Reader(int fd, uint64_t size, path file) : fd_(fd), size_(size), file_(std::move(file)) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  path file_;
};
// Op::open.
Result<Reader> open_read(const path& file);

// A file opened once for appending, for long transfers written piece by piece; every write
// passes the fault hook (Op::append), the open passes Op::open.
class Appender {
 public:
  Appender(Appender&& other) noexcept;
  Appender& operator=(Appender&& other) noexcept;
  ~Appender();
  Result<void> write(std::string_view bytes);
  // Forces the bytes to the disk (Op::flush).
  Result<void> sync();
  // Starts writing the bytes so far to the disk without waiting for them, so that a later
  // sync or sync_volume has less left to do. Makes nothing durable by itself.
  void start_flush();

 private:
  friend Result<Appender> open_append(const path& file);
  friend Result<Appender> open_resume(const path& file);
  Appender(int fd, path file) : fd_(fd), file_(std::move(file)) {}
  int fd_ = -1;
  path file_;
};
// Creates the file when missing.
Result<Appender> open_append(const path& file);
// Readies the name of a work file appended to across runs (a download resumed): a regular file of
// its own there is kept, anything else but a folder is removed (a folder gives EISDIR).
Result<void> settle_resumable(const path& file);
// Opens such a work file for appending after settling its name; made when missing. Op::open.
Result<Appender> open_resume(const path& file);

// Forces a file's bytes, or a folder's entries, to the disk (Op::flush). A link at the name fails
// with ELOOP, anything but a file or folder with ENXIO, without waiting.
Result<void> sync_path(const path& p);
// Forces every written byte of the volume that holds `p` to the disk, in one step for many
// files (Op::flush, reported with `p`).
Result<void> sync_volume(const path& p);
// Removes an empty folder, or a link to one as a folder entry would be (Op::remove).
Result<void> remove_folder(const path& folder);
// remove_tree (a folder with everything in it) is in platform/folder_tree.h.
// Whether the file system can hold an entry at this path: every name and the whole path within
// the system's limits (bytes of a name and of a path here; UTF-16 units on Windows).
bool can_hold(const path& p);

// An exclusively held lock file, created when missing (readable by every account), released when
// dropped. A second holder, in this process or another, fails at once with EWOULDBLOCK: the lock
// stands for Windows' exclusive sharing mode. Lock files are opened for reading only, so another
// account's lock file in a folder every account shares is taken as well as one's own.
class LockFile {
 public:
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();

 private:
  friend Result<LockFile> lock_exclusive(const path& file);
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};
Result<LockFile> lock_exclusive(const path& file);
// A lock file opened (for reading) for a holder that locks it on its own terms (retries, held for
// the life of the process): created when missing, readable by this account only. The caller owns
// and closes the descriptor. Op::lock.
Result<int> open_lock_file(const path& file);
// Whether another open of the existing regular file `file` holds a lock on it, of either kind
// (record or whole-file), as the kernel's table of locks lists it. False when there is no such
// file; true when the table cannot be read (a caller waiting for the lock to go then waits its
// whole limit). Never opens the file: closing a descriptor of it would drop this process's own
// record locks on it.
bool locked_elsewhere(const path& file);

// A file as the kernel's table of locks names it: its file system's device and its inode.
struct LockKey {
  unsigned major = 0;
  unsigned minor = 0;
  uint64_t inode = 0;
};
// Whether the table's text (as /proc/locks lists it) holds a lock on one of `keys`.
bool lock_table_lists(std::string_view table, const std::vector<LockKey>& keys);
// The device (major, minor) of the deepest mount holding the absolute `file`, from the text of
// /proc/self/mountinfo; none when no mount holds it.
std::optional<std::pair<unsigned, unsigned>> mount_device(std::string_view mountinfo, std::string_view file);

}  // namespace qvcam::files

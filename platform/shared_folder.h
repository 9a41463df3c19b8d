#pragma once
// Files below a folder that every account of the computer writes into (the machine-wide content
// folder). Any entry there may be another account's: a link at a folder's name would carry a read,
// a hash or a write into a folder of theirs, and a link at a file's name would hand out whatever
// they later put behind it. So a relative path is walked from the root one component at a time,
// each opened without following a link (the root's own name included), and only a regular file
// with one name counts as a file. Nothing here judges a path by its text.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/result.h"

namespace qvcam::files {

enum class Standing {
  plain,    // a regular file with one name, every folder on the way a real folder
  missing,  // nothing at the name or on the way (or the way cannot be read)
  foreign,  // a link on the way or at the name, or anything there but a plain file
};

// What tells one state of a file from another without reading it: any write changes the times.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct Look {
  Standing standing = Standing::missing;
  Metadata meta;   // of what stands at the name
  uid_t owner = 0;  // the account that owns it
  FileIdentity identity;  // of what stands at the name
};

// Whether `owner` is the account this program runs as: in a folder every account writes into, a
// file of another account's may change under any check of ours, through a handle of theirs.
bool is_own(uid_t owner);

// The name of this account's own entry in a folder every account writes into ("u" and the user
// id; the account's SID on Windows).
std::string account_entry_name();
// The same name for the account `owner`: what an entry of theirs is called where each keeps one.
std::string account_entry_name(uid_t owner);

// Makes a folder at root/relative when nothing stands there, reached through real folders only
// (the way must exist). With `open_to_all`, a folder of this account's lets every account create
// entries in it, each replaced only by its owner (the sticky bit; on Windows the program-data
// folder's rule, which a folder made there takes by itself). Answers the owner of the folder that
// stands there; ELOOP when a link stands there, ENOTDIR for anything else but a folder. Op::create_folders.
Result<uid_t> make_folder_below(const path& root, std::string_view relative, bool open_to_all);

// Whether a link stands at the root's name, or on its way where another account could have put it
// (a folder every account writes into): everything below the root is then out of reach. A root
// that is missing is not linked.
bool root_is_linked(const path& root);

// What stands at root/relative ("/"-separated), looked at without following anything. Op::metadata.
Look look_below(const path& root, std::string_view relative);

// Every entry of the folder root/relative, each looked at as look_below looks at one, through one
// walk and one listing: the way and the folder itself real folders (ELOOP for a link, ENOTDIR for
// another entry). An entry gone between the listing and its look is left out. Op::list.
Result<std::vector<std::pair<std::string, Look>>> list_below(const path& root, std::string_view relative);

// Whether this account may replace what stands at root/relative: nothing there, its own entry, or
// a folder that lets any account replace any entry. In a folder where only an entry's owner
// replaces it (the sticky bit; Windows' rule for the program-data folder) another account's entry
// stays. True when the way cannot be read: the move then finds out. Op::metadata.
bool can_replace_below(const path& root, std::string_view relative);

// A plain file opened through that walk; what was opened is checked again, so an entry swapped in
// after the look is refused too. Reads never wait on what they find.
class HeldFile {
 public:
  // The file's length, last write and owner when it was opened.
  uint64_t size() const { return reader_.size(); }
  int64_t mtime_ns() const { return identity_.mtime_ns; }
  uid_t owner() const { return owner_; }
  // The file as it was when opened, and as it is now (nothing when it cannot be asked).
  const FileIdentity& identity() const { return identity_; }
  std::optional<FileIdentity> identity_now() const;
  // Up to `size` bytes; 0 at the end. Op::read with root/relative.
  Result<size_t> read(char* buffer, size_t size) { return reader_.read(buffer, size); }
  // Up to `size` bytes from `offset`, leaving the position alone; 0 at or past the end. Op::read.
  Result<size_t> read_at(uint64_t offset, char* buffer, size_t size) { return reader_.read_at(offset, buffer, size); }
  // Exactly `length` bytes from `first`, and only those: a seeking video asks for many small parts
  // of a large file. EIO when the file ends before them (it was cut short while read). Op::read.
  Result<std::string> read_part(uint64_t first, uint64_t length);

 private:
  friend Result<HeldFile> open_below(const path& root, std::string_view relative);
  HeldFile(int fd, FileIdentity identity, uid_t owner, path shown)
      : reader_(fd, identity.size, std::move(shown)), owner_(owner), identity_(identity) {}
  Reader reader_;  // owns the descriptor; named root/relative for the fault hook
  uid_t owner_ = 0;
  FileIdentity identity_;
};
// ENOENT when nothing is there, ELOOP for a link on the way or at the name, ENXIO for anything
// else that is not a plain file (a folder, a pipe, a file with a second name). Op::open.
Result<HeldFile> open_below(const path& root, std::string_view relative);

// An entry removed on the way to a file or at its name: its relative path and what it was.
struct Removed {
  std::string relative;
  Kind kind = Kind::other;
};

// The folder that holds root/relative's last component, held open: on the way to it every link
// or other entry standing where a folder belongs was removed as an entry (never followed) and
// every missing folder made.
// Whatever is then done to the last component goes through the held folder, so a link planted on
// the way afterwards changes nothing.
class WayFolder {
 public:
  WayFolder(WayFolder&& other) noexcept;
  WayFolder& operator=(WayFolder&& other) noexcept;
  ~WayFolder();
  // What was removed on the way.
  const std::vector<Removed>& removed() const { return removed_; }
  // A folder at the last component is removed with everything in it, nothing in it followed (a
  // rename cannot replace a folder; any other entry there is replaced as an entry by the rename).
  // Whether a folder was there. Op::remove with root/relative.
  Result<bool> clear_leaf();
  // Renames root/from (reached through real folders only) to the last component, replacing the
  // entry there as an entry, once what moved is known to be `held` itself: it goes first to a work
  // name beside the last component (moving_name of from's last component), which replaces nothing,
  // and an entry put at `from` after it was checked is removed from there, the last component left
  // as it stood, and the move fails with ESTALE. A `from` that is already that work name (a move
  // cut short between its two renames) takes only the second. Op::rename with root/relative, then
  // with the work name's path between the two renames.
  Result<void> move_in(const path& root, std::string_view from, const HeldFile& held);
  // Copies the held file's bytes to `work` beside the last component (cleared first, made new,
  // forced to the disk), then renames it over the last component. A failure removes the work
  // file. Op::copy and Op::flush with the work file's path, Op::rename with root/relative.
  Result<void> copy_in(HeldFile& from, std::string_view work);
  // Removes the last component as an entry (a link itself, never its target). Op::remove.
  Result<void> remove();
  // Forces the held folder's entries to the disk. Op::flush with the folder's path.
  Result<void> sync();
  const path& folder() const { return folder_; }

 private:
  friend Result<WayFolder> make_way_below(const path& root, std::string_view relative, bool make, Kind* blocked);
  WayFolder(int fd, path folder, std::string leaf, std::vector<Removed> removed)
      : fd_(fd), folder_(std::move(folder)), leaf_(std::move(leaf)), removed_(std::move(removed)) {}
  int fd_ = -1;
  path folder_;       // root joined with the folders on the way
  std::string leaf_;  // the last component
  std::vector<Removed> removed_;
};
// The work name move_in gives a file named `leaf` beside its target between its two renames,
// this account's own; and the name an earlier release gave it, the same for every account.
std::string moving_name(std::string_view leaf);
std::string earlier_moving_name(std::string_view leaf);

// With `make`, links and other entries that are not folders on the way are removed and missing
// folders made (Op::remove and Op::create_folders with their paths); without, the way must already
// be real folders (ELOOP for a link, ENOTDIR for another entry, ENOENT for a missing folder). A
// link at the root fails (ELOOP). On failure `blocked` (when given) holds what stood on the way.
Result<WayFolder> make_way_below(const path& root, std::string_view relative, bool make,
                                 Kind* blocked = nullptr);

// The whole of a plain file below the root, opened as open_below opens it (no link followed, on
// the way or at the name), whoever owns it: for the folder's bookkeeping that every account reads
// and whose bytes, not its owner, say what it is worth. A file longer than `most` bytes is not
// read (EFBIG). `owner`, when given, gets the file's owner. Op::open, Op::read.
Result<std::string> read_below(const path& root, std::string_view relative, uint64_t most,
                               uid_t* owner = nullptr);

// Removes root/relative as an entry, reached through real folders only. Op::remove.
Result<void> remove_below(const path& root, std::string_view relative);

}  // namespace qvcam::files

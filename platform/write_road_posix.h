#pragma once
// The one open of every write of the files layer (files_posix.cpp and file_ops_posix.cpp). Private
// to the layer: callers go through the functions of files.h and file_ops.h.
#include <sys/types.h>

#include <optional>

#include "platform/files.h"
#include "platform/result.h"

namespace qvcam::files::road {

enum class Create {
  never,  // the file must be there
  maybe,  // created when missing
  fresh,  // created here; EEXIST when any entry has the name
};

// Opens a regular file of its own for writing, never anything else: the entry is looked at
// without following it (a link fails with ELOOP, a folder with EISDIR, a pipe, socket or device
// with ENXIO, a file with another hard link with ELOOP), opened without following or waiting,
// and what was opened is checked again, so an entry swapped in between is refused too. The
// descriptor is blocking again when handed over. `flags`: O_WRONLY or O_RDWR, plus O_APPEND; or
// O_RDONLY for a lock file, which is locked and never written.
// Never truncates: a caller that empties the file does it on the checked descriptor.
Result<int> open_for_writing(const path& file, int flags, Create create, mode_t mode);

// Clears the name of a work file: whatever entry but a folder stands there is removed (a folder
// stays and gives EISDIR). Nothing at the name is fine.
Result<void> clear_work_name(const path& file);

// A work file created new after its name is cleared.
Result<int> open_work_file(const path& file, int flags, mode_t mode);

// Whether a regular file with `links` names, owned by `owner`, is read as this account's own
// (read_own, copy_replace) when `me` runs; `link_owner` is the owner of the symbolic link it was
// reached through, if any. Dedup tools and linked snapshots give this account's own files a second
// name, dotfile managers and sync tools a symbolic link: both read. Another account's file reached
// through a hard link, and any file reached through a symbolic link unless the link and the file
// are both this account's, are refused.
bool own_for_reading(nlink_t links, uid_t owner, uid_t me, std::optional<uid_t> link_owner = std::nullopt);

// What `name` leads to when its symbolic links are followed one at a time, each looked at before
// it is followed: every link reached at the name or as the last step of another link's text must
// be this account's, else ELOOP, and so must every link met as a folder inside a link's text (or
// the system's: root's layout links such as /home or /tmp). More than 40 links: ELOOP. The
// folder `name` sits in is taken as it stands (only the entry itself counts). The answer names
// no link; a caller opens it with O_NOFOLLOW, so an entry swapped in after the look is refused.
// Nothing at a step: that step's error (ENOENT for a dangling link).
struct Resolved {
  path file;
  bool through_link = false;  // a link was followed
};
Result<Resolved> resolve_own_links(const path& name);

}  // namespace qvcam::files::road

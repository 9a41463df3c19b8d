#pragma once
// One running program per account and data folder. A second start hands "show" to the first over
// a local socket, which lies in a folder only this account may enter, and only to a listener
// that runs as this account; the listener likewise heeds only callers of this account. Anyone
// else's socket, wherever it listens, neither receives the hand-over nor stops the start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace qvcam::webview {

// A folder the socket may lie in; the listener makes a missing one only when it is ours to make.
struct InstanceFolder {
  std::filesystem::path path;
  bool ours_to_make = true;
};

// Where the socket may lie, best first: the account's runtime folder (XDG_RUNTIME_DIR, the
// system's to make), a folder "<app>-<uid>" of its own in the system's temporary folder,
// "instance" in the program's own data folder. Each is used only once `private_folder` accepts it.
std::vector<InstanceFolder> instance_socket_folders();

// True when `folder` is a folder (not a link) of this account that no other account may read,
// write or enter. With `make`, a missing one is made first (mode 0700, parents as usual).
bool private_folder(const std::filesystem::path& folder, bool make);

// True when the process at the other end of the connected local socket `fd` runs as this account.
bool peer_is_this_account(int fd);

// Hands "show" to a running instance named `name` in the first of `folders` that is private and
// holds it. False when none of this account took it: this start goes on as an ordinary instance.
// Waits at most `limit` for each connection and write. Any thread.
bool hand_over_to_running(const std::vector<InstanceFolder>& folders, const std::string& name,
                          Millis limit);

struct InstanceListener {
  int fd = -1;  // a listening local socket, close-on-exec
  std::filesystem::path socket;
  // The socket file as bound: an inode number alone may be reused at once by the next file.
  uint64_t device = 0, inode = 0;
  int64_t changed_ns = 0;
};

// Listens as `name` in the first of `folders` that is (or can be made) private, in place of a
// socket file a finished instance left. Nothing when no folder will do.
std::optional<InstanceListener> listen_for_second_starts(const std::vector<InstanceFolder>& folders,
                                                         const std::string& name);

// Removes the listener's socket file as the instance ends, unless another start has put its own
// there since. The socket itself stays with whoever holds `fd`.
void remove_instance_socket(const InstanceListener& listener);

}  // namespace qvcam::webview

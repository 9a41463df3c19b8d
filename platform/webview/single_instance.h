#pragma once
// One running program per account and data folder. The running one holds a lock for as long as
// its process lives and listens on a local socket, both in a folder only this account may enter;
// a second start that finds the lock held hands "show" to that socket and ends once the running
// one answers that it showed. Where they lie depends on nothing of the environment but the data
// folder, which names the instance: two starts of one data folder meet whatever else their
// environments hold. Anyone else's socket, wherever it listens, neither receives the hand-over
// nor stops the start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace qvcam::webview {

// A folder the lock or the socket may lie in; a missing one is made only when it is ours to make.
struct InstanceFolder {
  std::filesystem::path path;
  bool ours_to_make = true;
};

// Where the lock and the socket may lie, best first: "instance" in the program's own data folder,
// then "<app>-<uid>" in the system's own temporary folder (P_tmpdir) for a socket whose full name
// does not fit a socket address there. Neither XDG_RUNTIME_DIR nor TMPDIR: a start without them
// must find one that listens with them. Each is used only once `private_folder` accepts it.
std::vector<InstanceFolder> instance_socket_folders();

// True when `folder` is a folder (not a link) of this account that no other account may read,
// write or enter. With `make`, a missing one is made first (mode 0700, parents as usual).
bool private_folder(const std::filesystem::path& folder, bool make);

// True when the process at the other end of the connected local socket `fd` runs as this account.
bool peer_is_this_account(int fd);

enum class HandOver {
  shown,       // the running instance showed its window
  refused,     // nobody of this account listens, or it is ending and showed nothing
  unanswered,  // delivered, but no answer came in time: an instance whose loop is held up
};

// Hands "show" to a running instance named `name` in the first of `folders` that is private and
// holds one of this account's, and waits at most `limit` for its answer. Any thread.
HandOver hand_over_to_running(const std::vector<InstanceFolder>& folders, const std::string& name,
                              Millis limit);

struct InstanceListener {
  int fd = -1;  // a listening local socket, close-on-exec, non-blocking
  std::filesystem::path socket;
  // The socket file as bound: an inode number alone may be reused at once by the next file.
  uint64_t device = 0, inode = 0;
  int64_t changed_ns = 0;
};

// Listens as `name` in the first of `folders` that is (or can be made) private, in place of a
// socket file nobody of this account answers on. Nothing when no folder will do.
std::optional<InstanceListener> listen_for_second_starts(const std::vector<InstanceFolder>& folders,
                                                         const std::string& name);

// What a start turned out to be.
struct InstanceClaim {
  bool handed_over = false;  // a second start: the running instance took "show"
  int lock = -1;             // the instance's lock, held until the process ends; -1 without one
  std::optional<InstanceListener> listener;  // where the instance hears second starts
};

// Decides whether this start is the running instance of `name`. While another process holds the
// lock and takes no "show" (it is starting and not listening yet, or ending and writing its last
// data), the start tries again until `wait` has passed on `clock`, then goes on as an ordinary
// instance without the lock. Two starts at once: exactly one holds the lock, the other hands over.
InstanceClaim claim_instance(const std::vector<InstanceFolder>& folders, const std::string& name,
                             Clock& clock, Millis wait);

// A second start's call, accepted from the listening socket; -1 when none waits. Close-on-exec,
// non-blocking.
int accept_second_start(int listening_fd);

// Reads what the caller on `fd` sent and answers it, when it asked for "show" and runs as this
// account: `show` is called and the caller is told, unless the instance is `leaving` (its loop
// ends: nothing would show, and the caller waits for it to end instead). Never blocks. False
// while the request has not arrived yet: call again once `fd` is readable. The caller closes `fd`.
bool answer_second_start(int fd, bool leaving, const std::function<void()>& show);

// Removes the listener's socket file, unless another start has put its own there since. The
// socket itself stays with whoever holds `fd`.
void remove_instance_socket(const InstanceListener& listener);

}  // namespace qvcam::webview

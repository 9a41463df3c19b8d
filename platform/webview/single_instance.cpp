#include "platform/webview/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"

namespace qvcam::webview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShow = "show\n";
constexpr std::string_view kShown = "shown\n";
// How often a start waiting on the lock holder tries again.
constexpr Millis kRetry{25};

// The socket address of `file`, or nothing when the path does not fit one.
std::optional<sockaddr_un> address_of(const fs::path& file) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = file.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int64_t changed_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

int poll_ms(Millis limit) {
  return static_cast<int>(std::clamp<Millis::rep>(limit.count(), 0, 24 * 3600 * 1000));
}

// A socket connected to the listener at `file`, when that listener runs as this account; -1
// otherwise. A local connect waits only while the listener's backlog is full; `limit` bounds it.
int connect_to_ours(const fs::path& file, Millis limit) {
  auto address = address_of(file);
  if (!address) return -1;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return -1;
  if (!peer_is_this_account(fd.get())) return -1;
  return fd.release();
}

// Hands "show" to the listener at `file` when it runs as this account, and waits for its answer.
HandOver hand_over_at(const fs::path& file, Millis limit) {
  Fd fd(connect_to_ours(file, limit));
  if (fd.get() < 0) return HandOver::refused;
  if (::send(fd.get(), kShow.data(), kShow.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kShow.size()))
    return HandOver::refused;
  pollfd p{fd.get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, poll_ms(limit))) < 0 && errno == EINTR) {
  }
  if (ready == 0) return HandOver::unanswered;
  char answer[16];
  ssize_t n;
  while ((n = ::recv(fd.get(), answer, sizeof answer, 0)) < 0 && errno == EINTR) {
  }
  // Closed without an answer: the instance is ending, or went before it took the call.
  if (n < static_cast<ssize_t>(kShown.size()) || std::string_view(answer, kShown.size()) != kShown)
    return HandOver::refused;
  return HandOver::shown;
}

// The instance's lock file in `folder`, or -1. Only this account can have made it there.
int open_lock(const fs::path& folder, const std::string& name) {
  const fs::path file = folder / (name + ".lock");
  auto opened = files::open_lock_file(file);
  Fd fd(opened ? *opened : -1);
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return -1;
  return fd.release();
}

}  // namespace

std::vector<InstanceFolder> instance_socket_folders() {
  std::vector<InstanceFolder> folders;
  if (auto local = folders::local_app_data(); local && local->is_absolute())
    folders.push_back({*local / kAppIdentifier / "instance", true});
  folders.push_back(
      {fs::path(P_tmpdir) / (std::string(kAppIdentifier) + "-" + std::to_string(::geteuid())), true});
  return folders;
}

bool private_folder(const fs::path& folder, bool make) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (!make || errno != ENOENT) return false;
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(folder.c_str(), &st) != 0) return false;
  }
  // Whoever made it decides who may enter: only a folder of this account, closed to everyone
  // else, keeps another account from listening in it, taking the lock or swapping the socket.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool peer_is_this_account(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == ::geteuid();
}

HandOver hand_over_to_running(const std::vector<InstanceFolder>& folders, const std::string& name,
                              Millis limit) {
  for (const auto& folder : folders) {
    if (!private_folder(folder.path, false)) continue;
    if (auto handed = hand_over_at(folder.path / name, limit); handed != HandOver::refused) return handed;
  }
  return HandOver::refused;
}

std::optional<InstanceListener> listen_for_second_starts(const std::vector<InstanceFolder>& folders,
                                                         const std::string& name) {
  for (const auto& folder : folders) {
    const fs::path file = folder.path / name;
    auto address = address_of(file);
    if (!address || !private_folder(folder.path, folder.ours_to_make)) continue;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::nullopt;
    auto bind = [&] {
      return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    };
    bool bound = bind();
    if (!bound && errno == EADDRINUSE) {
      // A socket an instance left when it ended goes; one that somebody of this account still
      // answers on stays where it is.
      Fd answering(connect_to_ours(file, Millis(1000)));
      if (answering.get() >= 0) continue;
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(file.c_str()) == 0)
        bound = bind();
    }
    struct stat st {};
    if (!bound || ::listen(fd.get(), 16) != 0 || ::lstat(file.c_str(), &st) != 0) continue;
    return InstanceListener{fd.release(), file, static_cast<uint64_t>(st.st_dev),
                            static_cast<uint64_t>(st.st_ino), changed_ns(st)};
  }
  return std::nullopt;
}

InstanceClaim claim_instance(const std::vector<InstanceFolder>& folders, const std::string& name,
                             Clock& clock, Millis wait) {
  // The lock lies in the first folder that will do, as the socket does when its name fits there.
  int lock = -1;
  for (const auto& folder : folders) {
    if (!private_folder(folder.path, folder.ours_to_make)) continue;
    lock = open_lock(folder.path, name);
    break;
  }
  // Without a lock to hold (a full disk, a folder whose file system has no locks) a running
  // instance may still listen: it gets the call before this start listens itself.
  auto without_lock = [&]() -> InstanceClaim {
    if (hand_over_to_running(folders, name, wait) != HandOver::refused) return {true, -1, std::nullopt};
    return {false, -1, listen_for_second_starts(folders, name)};
  };
  if (lock < 0) return without_lock();
  const MonoTime deadline = clock.now() + wait;
  for (;;) {
    int locked;
    while ((locked = ::flock(lock, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Held from here until the process ends: no other start listens while this one lives.
    if (locked == 0) return {false, lock, listen_for_second_starts(folders, name)};
    if (errno != EWOULDBLOCK) {
      ::close(lock);
      return without_lock();
    }
    auto left = std::chrono::duration_cast<Millis>(deadline - clock.now());
    // A call delivered to a running loop that is held up is taken once the loop runs again.
    if (hand_over_to_running(folders, name, std::max(left, kRetry)) != HandOver::refused) {
      ::close(lock);
      return {true, -1, std::nullopt};
    }
    if (clock.now() >= deadline) break;
    clock.sleep_for(kRetry);
  }
  ::close(lock);
  return {false, -1, listen_for_second_starts(folders, name)};
}

int accept_second_start(int listening_fd) {
  for (;;) {
    int fd = ::accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) return fd;
  }
}

bool answer_second_start(int fd, bool leaving, const std::function<void()>& show) {
  char request[16];
  ssize_t n;
  while ((n = ::recv(fd, request, sizeof request, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  // Closed without a word: a start that only asked whether anybody listens.
  if (n <= 0 || !std::string_view(request, static_cast<size_t>(n)).starts_with(kShow.substr(0, 4)))
    return true;
  // Another account may not bring our windows up.
  if (leaving || !peer_is_this_account(fd)) return true;
  // Whatever the second start asked for, the running one only comes to the front.
  if (show) show();
  (void)::send(fd, kShown.data(), kShown.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return true;
}

void remove_instance_socket(const InstanceListener& listener) {
  struct stat st {};
  if (::lstat(listener.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      static_cast<uint64_t>(st.st_dev) == listener.device &&
      static_cast<uint64_t>(st.st_ino) == listener.inode && changed_ns(st) == listener.changed_ns)
    ::unlink(listener.socket.c_str());
}

}  // namespace qvcam::webview

#include "platform/webview/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/log.h"

namespace qvcam::webview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShow = "show\n";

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

// Connects to `file` and hands it "show" when the listener runs as this account.
bool hand_over_at(const fs::path& file, Millis limit) {
  auto address = address_of(file);
  if (!address) return false;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // A local connect waits while the listener's backlog is full; the send limit bounds it too.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
  if (!peer_is_this_account(fd.get())) return false;
  ssize_t sent = ::send(fd.get(), kShow.data(), kShow.size(), MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(kShow.size());
}

}  // namespace

std::vector<InstanceFolder> instance_socket_folders() {
  std::vector<InstanceFolder> folders;
  if (auto runtime = env::get("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute())
    folders.push_back({*runtime, false});
  std::error_code ec;
  auto temp = fs::temp_directory_path(ec);
  if (!ec && temp.is_absolute())
    folders.push_back({temp / (std::string(kAppIdentifier) + "-" + std::to_string(::geteuid())), true});
  if (auto local = folders::local_app_data(); local && local->is_absolute())
    folders.push_back({*local / kAppIdentifier / "instance", true});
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
  // else, keeps another account from listening in it or swapping the socket.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool peer_is_this_account(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == ::geteuid();
}

bool hand_over_to_running(const std::vector<InstanceFolder>& folders, const std::string& name, Millis limit) {
  for (const auto& folder : folders) {
    if (private_folder(folder.path, false) && hand_over_at(folder.path / name, limit)) return true;
  }
  return false;
}

std::optional<InstanceListener> listen_for_second_starts(const std::vector<InstanceFolder>& folders,
                                                         const std::string& name) {
  for (const auto& folder : folders) {
    const fs::path file = folder.path / name;
    auto address = address_of(file);
    if (!address || !private_folder(folder.path, folder.ours_to_make)) continue;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    auto bind = [&] { return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0; };
    bool bound = bind();
    if (!bound && errno == EADDRINUSE) {
      // A socket an instance left when it ended: nobody took the hand-over from it.
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(file.c_str()) == 0) bound = bind();
    }
    struct stat st {};
    if (!bound || ::listen(fd.get(), 16) != 0 || ::lstat(file.c_str(), &st) != 0) continue;
    return InstanceListener{fd.release(), file, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                            changed_ns(st)};
  }
  return std::nullopt;
}

void remove_instance_socket(const InstanceListener& listener) {
  struct stat st {};
  if (::lstat(listener.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      static_cast<uint64_t>(st.st_dev) == listener.device && static_cast<uint64_t>(st.st_ino) == listener.inode &&
      changed_ns(st) == listener.changed_ns)
    ::unlink(listener.socket.c_str());
}

}  // namespace qvcam::webview

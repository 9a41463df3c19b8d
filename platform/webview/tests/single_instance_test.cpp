#include "platform/webview/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/tests/temp_folder.h"

namespace qvcam::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherAccount = 65534;

int listening_socket(const fs::path& file) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, file.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return -1;
  return fd;
}

int connected_socket(const fs::path& file) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, file.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Everything the other end sent until it closed.
std::string read_to_end(int fd) {
  std::string got;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
  return got;
}

// A process of another account, running `body` with a pipe to tell the test what it saw; the
// test reads the pipe's lines. Ended and reaped when dropped.
class OtherAccount {
 public:
  explicit OtherAccount(const std::function<void(int report)>& body) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      if (::setgid(kOtherAccount) != 0 || ::setuid(kOtherAccount) != 0) ::_exit(2);
      body(p[1]);
      ::_exit(0);
    }
    ::close(p[1]);
    report_ = p[0];
  }
  ~OtherAccount() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  // The next line of its report; empty when it ended without one.
  std::string next_line() {
    std::string line;
    char c;
    while (::read(report_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

void say(int report, const std::string& line) { (void)!::write(report, (line + "\n").data(), line.size() + 1); }

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs a test run as root";
  }
  qvcam::testing::TempFolder dir_;
  const std::string name_ = "BrindlemossCam-test";
};

TEST_F(SingleInstance, OnlyAFolderOfThisAccountClosedToOthersIsUsed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool make_missing;
    bool private_;
  };
  const Case cases[] = {
      {"missing, made now", [](const fs::path&) {}, true, true},
      {"missing, not made", [](const fs::path&) {}, false, false},
      {"ours, 0700", [](const fs::path& f) { ::mkdir(f.c_str(), 0700); }, false, true},
      {"ours, open to others",
       [](const fs::path& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0711);
       },
       true, false},
      {"another account's, 0700",
       [](const fs::path& f) {
         ::mkdir(f.c_str(), 0700);
         (void)!::chown(f.c_str(), kOtherAccount, kOtherAccount);
       },
       true, false},
      {"a link to a private folder",
       [this](const fs::path& f) {
         ::mkdir((dir_ / "real").c_str(), 0700);
         fs::create_directory_symlink(dir_ / "real", f);
       },
       true, false},
      {"a file", [](const fs::path& f) { ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600)); }, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path folder = dir_ / ("case" + std::to_string(n++)) / "run";
    fs::create_directories(folder.parent_path());
    c.make(folder);
    EXPECT_EQ(private_folder(folder, c.make_missing), c.private_);
    struct stat st {};
    if (c.private_ && ::lstat(folder.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

// Another account listens first where the program would look: in a runtime folder of its own,
// and (a socket it bound, moved into our private folder) under the very name. The start neither
// hands "show" to it nor stops: it listens itself, and a later start of ours reaches it.
TEST_F(SingleInstance, AnotherAccountsListenerNeitherTakesTheHandOverNorKeepsTheStartFromListening) {
  const fs::path theirs = dir_ / "their-runtime";
  const fs::path ours = dir_ / "our-temp";
  const fs::path data = dir_ / "data" / "instance";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherAccount, kOtherAccount), 0);
  ASSERT_TRUE(private_folder(ours, true));

  const fs::path in_theirs = theirs / name_;
  const fs::path to_move = theirs / "moved";
  OtherAccount squatter([&](int report) {
    int a = listening_socket(in_theirs);
    int b = listening_socket(to_move);
    if (a < 0 || b < 0) return say(report, "cannot listen");
    say(report, "listening");
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0) {
      for (const auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string got = read_to_end(c);
        ::close(c);
        say(report, (p.fd == a ? "runtime folder got \"" : "our folder got \"") + got + "\"");
      }
    }
  });
  ASSERT_EQ(squatter.next_line(), "listening");
  ASSERT_EQ(::rename(to_move.c_str(), (ours / name_).c_str()), 0);

  const std::vector<InstanceFolder> folders = {{theirs, false}, {ours, true}, {data, true}};
  EXPECT_FALSE(hand_over_to_running(folders, name_, 5s));
  // Its socket in our folder was reached, then left without a word; its own folder, never.
  EXPECT_EQ(squatter.next_line(), "our folder got \"\"");

  auto listener = listen_for_second_starts(folders, name_);
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(listener->socket, ours / name_);
  EXPECT_TRUE(hand_over_to_running(folders, name_, 5s));
  int second = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(peer_is_this_account(second));
  EXPECT_EQ(read_to_end(second), "show\n");
  ::close(second);
  ::close(listener->fd);
}

// With every shared place taken by another account, the program's own data folder holds it.
TEST_F(SingleInstance, TheDataFolderServesWhenTheSharedPlacesAreAnotherAccounts) {
  const fs::path theirs = dir_ / "their-temp";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherAccount, kOtherAccount), 0);
  const std::vector<InstanceFolder> folders = {
      {dir_ / "no-runtime", false}, {theirs, true}, {dir_ / "data" / "instance", true}};
  EXPECT_FALSE(hand_over_to_running(folders, name_, 5s));
  auto listener = listen_for_second_starts(folders, name_);
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(listener->socket, dir_ / "data" / "instance" / name_);
  EXPECT_FALSE(fs::exists(dir_ / "no-runtime")) << "a runtime folder is the system's to make";
  // A socket left by an instance that ended is replaced.
  ::close(listener->fd);
  EXPECT_FALSE(hand_over_to_running(folders, name_, 5s));
  auto later = listen_for_second_starts(folders, name_);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(hand_over_to_running(folders, name_, 5s));
  // The instance that ended first leaves the newer one's socket where it is; its own goes.
  remove_instance_socket(*listener);
  EXPECT_TRUE(fs::exists(later->socket));
  ::close(later->fd);
  remove_instance_socket(*later);
  EXPECT_FALSE(fs::exists(later->socket));
}

// The running instance asks who called: another account's caller cannot bring its windows up.
TEST_F(SingleInstance, ThePeerCheckTellsThisAccountFromAnother) {
  const fs::path file = dir_ / "open-socket";
  int listening = listening_socket(file);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::chmod(file.c_str(), 0777), 0);

  OtherAccount caller([&](int report) {
    int fd = connected_socket(file);
    say(report, fd < 0 ? "cannot connect" : "connected");
    char c;
    (void)!::read(fd, &c, 1);  // held open until the test ends
  });
  ASSERT_EQ(caller.next_line(), "connected");
  int from_them = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(from_them, 0);
  EXPECT_FALSE(peer_is_this_account(from_them));

  int mine = connected_socket(file);
  int from_us = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_TRUE(peer_is_this_account(from_us));
  EXPECT_TRUE(peer_is_this_account(mine)) << "the listener, as the second start sees it";
  for (int fd : {from_them, mine, from_us, listening}) ::close(fd);
}

}  // namespace
}  // namespace qvcam::webview

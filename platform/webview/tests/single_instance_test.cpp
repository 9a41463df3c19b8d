#include "platform/webview/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "platform/environment.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherAccount = 65534;
// Long enough for any busy machine: a start that waits this long has failed.
constexpr Millis kWait{60'000};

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

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Answers the second starts calling `listener` as the window shell does, until `until` is
// readable or closed. `heard` gets each call that asked for something, and whether it was shown.
void serve(int listener, int until, bool leaving, const std::function<void(bool shown)>& heard) {
  pollfd fds[2] = {{listener, POLLIN, 0}, {until, POLLIN, 0}};
  while (::poll(fds, 2, -1) > 0 && !fds[1].revents) {
    for (int call; (call = accept_second_start(listener)) >= 0;) {
      bool shown = false;
      while (readable(call, -1) && !answer_second_start(call, leaving, [&] { shown = true; })) {
      }
      heard(shown);
      ::close(call);
    }
  }
}

// A process running `body` with a pipe to tell the test what it saw (the test reads its lines)
// and one the test ends it by. As another account when asked. Ended and reaped when dropped.
class Child {
 public:
  explicit Child(const std::function<void(int report, int until)>& body, bool other_account = false) {
    int report[2], until[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(until, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(until[1]);
      if (other_account && (::setgid(kOtherAccount) != 0 || ::setuid(kOtherAccount) != 0)) ::_exit(2);
      body(report[1], until[0]);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(until[0]);
    report_ = report[0];
    until_ = until[1];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {report_, until_})
      if (fd >= 0) ::close(fd);
  }
  // The next line of its report; empty when it ended without one.
  std::string next_line() {
    std::string line;
    char c;
    while (::read(report_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Tells it to end and waits until it has.
  void end() {
    ::close(std::exchange(until_, -1));
    ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int until_ = -1;
};

void say(int report, const std::string& line) {
  (void)!::write(report, (line + "\n").data(), line.size() + 1);
}

class SingleInstance : public ::testing::Test {
 protected:
  qvcam::testing::TempFolder dir_;
  const std::string name_ = "BrindlemossCam-test";
  std::vector<InstanceFolder> folders() const {
    return {{dir_ / "data" / "instance", true}, {dir_ / "temp", true}};
  }
};

// Root alone may act as another account (the test runs do).
class SingleInstanceAmongAccounts : public SingleInstance {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs a test run as root";
  }
};

TEST_F(SingleInstanceAmongAccounts, OnlyAFolderOfThisAccountClosedToOthersIsUsed) {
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
      {"a file", [](const fs::path& f) { ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600)); }, true,
       false},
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

// A start with a runtime folder and one without, with a temporary folder of its own or none:
// every one of them looks in the same places as long as the data folder is the same, and a
// start of another data folder (a test run of its own) in places of its own.
TEST_F(SingleInstance, ThePlacesFollowTheDataFolderAloneWhateverElseTheEnvironmentHolds) {
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"LOCALAPPDATA", "XDG_RUNTIME_DIR", "TMPDIR"}) saved[name] = env::get(name);
  auto places = [](const std::optional<std::string>& runtime, const std::optional<std::string>& temp) {
    runtime ? env::set("XDG_RUNTIME_DIR", *runtime) : (void)env::unset("XDG_RUNTIME_DIR");
    temp ? env::set("TMPDIR", *temp) : (void)env::unset("TMPDIR");
    std::vector<std::string> paths;
    for (const auto& f : instance_socket_folders())
      paths.push_back(f.path.string() + (f.ours_to_make ? " (ours)" : ""));
    return paths;
  };
  env::set("LOCALAPPDATA", (dir_ / "local").string());
  const auto first = places(std::nullopt, std::nullopt);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), (dir_ / "local" / "BrindlemossCam" / "instance").string() + " (ours)");
  EXPECT_EQ(places((dir_ / "runtime").string(), std::nullopt), first);
  EXPECT_EQ(places(std::nullopt, (dir_ / "tmp").string()), first);
  EXPECT_EQ(places((dir_ / "runtime").string(), (dir_ / "tmp").string()), first);
  env::set("LOCALAPPDATA", (dir_ / "another").string());
  EXPECT_NE(places(std::nullopt, std::nullopt).front(), first.front());
  for (const auto& [name, value] : saved) value ? env::set(name, *value) : (void)env::unset(name);
}

// Starts at the same moment: exactly one becomes the instance, every other one hands it "show"
// and ends, and the instance showed its window once for each.
TEST_F(SingleInstance, StartsAtOnceMakeExactlyOneInstance) {
  constexpr int kStarts = 5;
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  std::vector<std::unique_ptr<Child>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(std::make_unique<Child>([&](int report, int until) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // all of them at once
      auto claim = claim_instance(folders(), name_, system_clock(), kWait);
      if (claim.handed_over) return say(report, "handed over");
      if (claim.lock < 0 || !claim.listener) return say(report, "alone");
      say(report, "instance");
      serve(claim.listener->fd, until, false,
            [&](bool shown) { say(report, shown ? "shown" : "not shown"); });
    }));
  }
  ::close(go[0]);
  ::close(go[1]);

  std::map<std::string, int> said;
  Child* instance = nullptr;
  for (auto& start : starts) {
    auto line = start->next_line();
    ++said[line];
    if (line == "instance") instance = start.get();
  }
  EXPECT_EQ(said, (std::map<std::string, int>{{"handed over", kStarts - 1}, {"instance", 1}}));
  ASSERT_NE(instance, nullptr);
  for (int i = 0; i < kStarts - 1; ++i) EXPECT_EQ(instance->next_line(), "shown");
}

// The instance's loop ends and it writes its last data before the process goes: a start then
// neither hands "show" to it (it showed nothing while ending, then stopped listening) nor runs
// beside it. It becomes the instance once the other has ended.
TEST_F(SingleInstance, AStartDuringTheEndOfTheInstanceTakesOverOnceItHasGone) {
  Child ending([&](int report, int until) {
    auto claim = claim_instance(folders(), name_, system_clock(), kWait);
    if (!claim.listener || claim.lock < 0) return say(report, "not the instance");
    say(report, "instance");
    // The exit is asked for: a call is heard, but nothing shows.
    int call;
    while ((call = accept_second_start(claim.listener->fd)) < 0) readable(claim.listener->fd, -1);
    bool shown = false;
    while (readable(call, -1) && !answer_second_start(call, true, [&] { shown = true; })) {
    }
    ::close(call);
    // The loop has ended: no more listening, while the last data is written.
    ::close(claim.listener->fd);
    remove_instance_socket(*claim.listener);
    say(report, shown ? "shown while ending" : "stopped listening");
    char c;
    (void)!::read(until, &c, 1);
  });
  ASSERT_EQ(ending.next_line(), "instance");

  std::atomic<bool> ended{false};
  auto later = std::async(std::launch::async, [&] {
    auto claim = claim_instance(folders(), name_, system_clock(), kWait);
    return std::make_pair(std::move(claim), ended.load());
  });
  EXPECT_EQ(ending.next_line(), "stopped listening");
  ended = true;
  ending.end();
  auto [claim, after_the_end] = later.get();
  EXPECT_FALSE(claim.handed_over);
  EXPECT_TRUE(after_the_end) << "the start went on while the other instance still ran";
  EXPECT_GE(claim.lock, 0);
  ASSERT_TRUE(claim.listener.has_value());
  EXPECT_EQ(claim.listener->socket, dir_ / "data" / "instance" / name_);
  ::close(claim.listener->fd);
  ::close(claim.lock);
}

// A data folder too deep for a socket address: the lock stays there, the socket lies in the next
// place, and a second start reaches it.
TEST_F(SingleInstance, ASocketTooLongForTheDataFolderLiesInTheNextPlace) {
  const std::vector<InstanceFolder> places = {{dir_ / std::string(120, 'd') / "instance", true},
                                              {dir_ / "temp", true}};
  auto claim = claim_instance(places, name_, system_clock(), kWait);
  ASSERT_TRUE(claim.listener.has_value());
  EXPECT_EQ(claim.listener->socket, places[1].path / name_);
  EXPECT_TRUE(fs::exists(places[0].path / (name_ + ".lock")));
  auto second =
      std::async(std::launch::async, [&] { return claim_instance(places, name_, system_clock(), kWait); });
  int call;
  while ((call = accept_second_start(claim.listener->fd)) < 0) readable(claim.listener->fd, -1);
  while (readable(call, -1) && !answer_second_start(call, false, [] {})) {
  }
  ::close(call);
  EXPECT_TRUE(second.get().handed_over);
  ::close(claim.listener->fd);
  ::close(claim.lock);
}

// A lock that cannot be made (here a folder stands at its name): the first start still listens,
// and a second start hands over to it instead of running beside it.
TEST_F(SingleInstance, WithoutALockASecondStartStillReachesTheFirst) {
  const auto places = folders();
  fs::create_directories(places[0].path / (name_ + ".lock"));
  fs::permissions(places[0].path, fs::perms::owner_all, fs::perm_options::replace);
  auto claim = claim_instance(places, name_, system_clock(), kWait);
  ASSERT_FALSE(claim.handed_over);
  ASSERT_TRUE(claim.listener.has_value());
  EXPECT_LT(claim.lock, 0);
  auto second =
      std::async(std::launch::async, [&] { return claim_instance(places, name_, system_clock(), kWait); });
  int call;
  while ((call = accept_second_start(claim.listener->fd)) < 0) readable(claim.listener->fd, -1);
  while (readable(call, -1) && !answer_second_start(call, false, [] {})) {
  }
  ::close(call);
  EXPECT_TRUE(second.get().handed_over);
  ::close(claim.listener->fd);
}

// A socket file nobody answers on (an instance that ended without removing it) is replaced; one
// that somebody of this account answers on stays, and the listener takes the next place.
TEST_F(SingleInstance, ASocketIsReplacedOnlyWhenNobodyAnswersOnIt) {
  const auto places = folders();
  ASSERT_TRUE(private_folder(places[0].path, true));
  const fs::path first = places[0].path / name_;

  int left = listening_socket(first);
  ASSERT_GE(left, 0);
  ::close(left);
  auto listener = listen_for_second_starts(places, name_);
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(listener->socket, first);
  ::close(listener->fd);

  ASSERT_EQ(::unlink(first.c_str()), 0);
  int answering = listening_socket(first);
  ASSERT_GE(answering, 0);
  auto beside = listen_for_second_starts(places, name_);
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(beside->socket, places[1].path / name_);
  // The one that answers heard only a question whether anybody listens.
  int asked = ::accept4(answering, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(asked, 0);
  EXPECT_EQ(read_to_end(asked), "");
  EXPECT_TRUE(answer_second_start(asked, false, [] { ADD_FAILURE() << "a question showed the window"; }));
  for (int fd : {asked, answering, beside->fd}) ::close(fd);
  remove_instance_socket(*beside);
  EXPECT_FALSE(fs::exists(beside->socket));
  EXPECT_TRUE(fs::exists(first)) << "only the listener's own socket file goes";
}

// Another account listens first where the program would look: in a runtime folder of its own,
// and (a socket it bound, moved into our private folder) under the very name. The start neither
// hands "show" to it nor stops: it becomes the instance, and a later start of ours reaches it.
TEST_F(SingleInstanceAmongAccounts,
       AnotherAccountsListenerNeitherTakesTheHandOverNorKeepsTheStartFromListening) {
  const fs::path theirs = dir_ / "their-runtime";
  const fs::path ours = dir_ / "our-temp";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherAccount, kOtherAccount), 0);
  ASSERT_TRUE(private_folder(ours, true));

  const fs::path in_theirs = theirs / name_;
  const fs::path to_move = theirs / "moved";
  Child squatter(
      [&](int report, int) {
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
      },
      true);
  ASSERT_EQ(squatter.next_line(), "listening");
  ASSERT_EQ(::rename(to_move.c_str(), (ours / name_).c_str()), 0);

  const std::vector<InstanceFolder> places = {{theirs, false}, {ours, true}, {dir_ / "data", true}};
  EXPECT_EQ(hand_over_to_running(places, name_, 5s), HandOver::refused);
  // Its socket in our folder was reached, then left without a word; its own folder, never.
  EXPECT_EQ(squatter.next_line(), "our folder got \"\"");

  auto claim = claim_instance(places, name_, system_clock(), kWait);
  ASSERT_FALSE(claim.handed_over);
  ASSERT_TRUE(claim.listener.has_value());
  EXPECT_EQ(claim.listener->socket, ours / name_);
  EXPECT_EQ(squatter.next_line(), "our folder got \"\"") << "asked whether anybody listens, then replaced";
  auto second =
      std::async(std::launch::async, [&] { return claim_instance(places, name_, system_clock(), kWait); });
  int call = -1;
  while ((call = accept_second_start(claim.listener->fd)) < 0) readable(claim.listener->fd, -1);
  bool shown = false;
  while (readable(call, -1) && !answer_second_start(call, false, [&] { shown = true; })) {
  }
  ::close(call);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(second.get().handed_over);
  ::close(claim.listener->fd);
  ::close(claim.lock);
}

// The running instance asks who called: another account's caller cannot bring its windows up.
TEST_F(SingleInstanceAmongAccounts, ThePeerCheckTellsThisAccountFromAnother) {
  const fs::path file = dir_ / "open-socket";
  int listening = listening_socket(file);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::chmod(file.c_str(), 0777), 0);

  Child caller(
      [&](int report, int) {
        int fd = connected_socket(file);
        say(report, fd < 0 ? "cannot connect" : "connected");
        (void)!::send(fd, "show\n", 5, MSG_NOSIGNAL);
        say(report, "answer \"" + read_to_end(fd) + "\"");
      },
      true);
  ASSERT_EQ(caller.next_line(), "connected");
  int from_them = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(from_them, 0);
  EXPECT_FALSE(peer_is_this_account(from_them));
  while (readable(from_them, -1) &&
         !answer_second_start(from_them, false, [] { ADD_FAILURE() << "shown to them"; })) {
  }
  ::close(from_them);
  EXPECT_EQ(caller.next_line(), "answer \"\"");

  int mine = connected_socket(file);
  int from_us = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_TRUE(peer_is_this_account(from_us));
  EXPECT_TRUE(peer_is_this_account(mine)) << "the listener, as the second start sees it";
  for (int fd : {mine, from_us, listening}) ::close(fd);
}

}  // namespace
}  // namespace qvcam::webview

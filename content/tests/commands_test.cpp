// The content commands and the download thread end to end against the fake service: words,
// events, the folder list, a repair that is already running, and the thread's passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/version.h"
#include "content/commands.h"
#include "content/download_thread.h"
#include "content/refresh.h"
#include "content/settings.h"
#include "content/root.h"
#include "content/scheme.h"
#include "content/startup.h"
#include "content/swap.h"
#include "content/tests/service_fixture.h"
#include "platform/tests/test_job.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Pack;

Pack release_pack(const std::string& release) {
  Pack p;
  p.release = release;
  p.files = {{"props/official/animals/cat.png", "cat of " + release},
             {"props/official/animals/farm/cow.png", "cow of " + release},
             {"backgrounds/nature/lake.jpg", "lake of " + release},
             {"previews/cat.png", "preview of " + release}};
  return p;
}

// A release as a lesson uses it: pictures and the in-page cut-out's script, a code file.
Pack lesson_pack(const std::string& release) {
  Pack p = release_pack(release);
  p.files.push_back({"mediapipe/wasm/vision.js", "vision of " + release, true});
  return p;
}

// The job of a test program started again as another account (Commands::as_account): it runs
// before any test, writes its answer to the pipe it was given and ends the program.
//   "get" with an optional second line, the folder: the get's words;
//   "serve" and a path a line: each path's status after the program's set-up, space-separated;
//   "background": the outcome of a background refresh, as the log prints it;
//   "run": a program that keeps running: set up once, then for each line read from its input
//   ("get [folder]", "serve <path> <path>…") one answer line as above, until its input ends.
class AccountJob : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* job = std::getenv("QVCAM_TEST_JOB");
    if (!job) return;
    std::vector<std::string> lines;
    std::string_view rest(job);
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
      lines.emplace_back(rest.substr(0, nl));
    lines.emplace_back(rest);
    set_log_folder(std::getenv("QVCAM_TEST_JOB_LOGS"));
    const int fd = std::atoi(std::getenv("QVCAM_TEST_JOB_FD"));
    if (lines[0] == "run") {
      set_up_content();
      const int in = std::atoi(std::getenv("QVCAM_TEST_JOB_IN"));
      std::string pending;
      char buffer[512];
      for (;;) {
        size_t nl;
        while ((nl = pending.find('\n')) == std::string::npos) {
          const ssize_t n = ::read(in, buffer, sizeof buffer);
          if (n <= 0) ::_exit(0);
          pending.append(buffer, static_cast<size_t>(n));
        }
        std::vector<std::string> words;
        std::string_view command(pending.data(), nl);
        for (size_t sp; (sp = command.find(' ')) != std::string_view::npos; command.remove_prefix(sp + 1))
          words.emplace_back(command.substr(0, sp));
        words.emplace_back(command);
        pending.erase(0, nl + 1);
        const std::string text = answer(words, /*set_up=*/false) + "\n";
        (void)!::write(fd, text.data(), text.size());
      }
    }
    const std::string text = answer(lines, /*set_up=*/true);
    (void)!::write(fd, text.data(), text.size());
    ::_exit(0);
  }

 private:
  static std::string answer(const std::vector<std::string>& lines, bool set_up) {
    std::string text;
    if (lines[0] == "get") {
      testing::InstantClock clock;
      auto answer = content_get(
          lines.size() > 1 ? std::optional(lines[1]) : std::nullopt, [] { return false; },
          [](const std::string&, const Json&) {}, clock);
      text = answer ? *answer : "error: " + answer.error().text;
    } else if (lines[0] == "background") {
      testing::InstantClock clock;
      auto service = service_client(service_base(), clock);
      if (!service) return "error: " + service.error().text;
      InstallHooks hooks{[] { return false; }, [](const fs::path& p) { return free_space(p); },
                         [](uint64_t, uint64_t) {}};
      const auto root = content_root();
      if (!root) return "no content folder";
      text = outcome_log_text(refresh_picture_list(*root, RefreshMode::Background, Selection{}, [] {}, **service, hooks));
    } else if (lines[0] == "serve") {
      if (set_up) set_up_content();
      for (size_t i = 1; i < lines.size(); ++i) {
        webview::SchemeRequest r;
        r.method = "GET";
        r.path = "/" + lines[i];
        text += std::to_string(content_scheme_handler(r).status) + " ";
      }
    }
    return text;
  }
};
const auto* const kAccountJob = ::testing::AddGlobalTestEnvironment(new AccountJob);

class Commands : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    emit_ = [this](const std::string& name, const Json& payload) {
      std::lock_guard g(mutex_);
      events_.emplace_back(name, payload.dump());
    };
  }
  void publish(const Pack& pack) { testing::publish(*service_, key_, pack, core::kProgramVersion); }
  std::vector<std::string> events(const std::string& name = "") {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& [n, data] : events_)
      if (name.empty() || n == name) out.push_back(name.empty() ? n + " " + data : data);
    return out;
  }
  void clear_events() {
    std::lock_guard g(mutex_);
    events_.clear();
  }
  Result<std::string> get(std::optional<std::string> folder) {
    return content_get(
        folder, [this] { return watching_.load(); }, emit_, clock_);
  }
  // This test program started again as the account `uid` (a teacher of their own) to run `job`
  // (see AccountJob), with `in` (when not -1) as its input.
  qvcam::testing::TestJob start_as(uid_t uid, const std::string& job, int in = -1) {
    return qvcam::testing::start_test_job(
        job, "ContentWords.FolderKeysAndSentences",
        {"QVCAM_TEST_JOB_LOGS=" + logs_.path().string(), "QVCAM_TEST_JOB_IN=" + std::to_string(in)},
        [uid] { return ::setgid(uid) == 0 && ::setuid(uid) == 0; });
  }
  // What `job` answers when this test program, started again as the account `uid`, runs it.
  std::string as_account(uid_t uid, const std::string& job) { return start_as(uid, job).all_answers(); }
  // A teacher's program that keeps running as the account `uid`, set up once at its start: each
  // ask is a command line of AccountJob's "run" job, answered with one line. Ended when dropped.
  class Running {
   public:
    Running(Commands& test, uid_t uid) {
      // Only the child's end outlives the start: its input ends when this side closes.
      int in[2];
      if (::pipe2(in, O_CLOEXEC) != 0 || ::fcntl(in[0], F_SETFD, 0) != 0) return;
      job_ = test.start_as(uid, "run", in[0]);
      ::close(in[0]);
      in_ = in[1];
    }
    ~Running() {
      if (in_ >= 0) ::close(in_);
      if (job_.pid > 0) job_.all_answers();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    std::string ask(const std::string& command) {
      const std::string line = command + "\n";
      if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<not running>";
      std::string text;
      char c;
      while (::read(job_.answers, &c, 1) == 1 && c != '\n') text += c;
      return text;
    }

   private:
    qvcam::testing::TestJob job_;
    int in_ = -1;
  };
  std::string get_as(uid_t uid, std::optional<std::string> folder = std::nullopt) {
    return as_account(uid, folder ? "get\n" + *folder : "get");
  }
  // What the pages get for a content path.
  static int status_of(const std::string& path) {
    webview::SchemeRequest r;
    r.method = "GET";
    r.path = "/" + path;
    return content_scheme_handler(r).status;
  }
  // The folders as Windows keeps the program data: every account creates, only the owner replaces.
  void open_to_every_account() {
    for (const fs::path& p : {folder_->path(), ca_.ca_file.parent_path()}) fs::permissions(p, static_cast<fs::perms>(0755));
    fs::permissions(ca_.ca_file, static_cast<fs::perms>(0644));
    fs::permissions(data_.path(), static_cast<fs::perms>(01777));
    fs::permissions(logs_.path(), static_cast<fs::perms>(01777));
  }
  static void share(const fs::path& top) {
    fs::permissions(top, static_cast<fs::perms>(01777));
    for (const auto& e : fs::recursive_directory_iterator(top))
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), static_cast<fs::perms>(01777));
  }

  Emit emit_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::atomic<bool> watching_{false};
};

TEST(ContentWords, FolderKeysAndSentences) {
  for (auto [path, key] : std::vector<std::pair<std::string, std::string>>{
           {"props/official/animals/cat.png", "props/official/animals"},
           {"props/official/animals/farm/cow.png", "props/official/animals"},
           {"props/mine/a/b/c.png", "props/mine"},
           {"backgrounds/nature/lake.jpg", "backgrounds/nature"},
           {"avatar-kit/arms.png", "avatar-kit"},
           {"single.png", "single.png"}})
    EXPECT_EQ(folder_key(path), key);
  EXPECT_EQ(get_words(Ran{DiskFull{1'048'575, 0}}),
            "Not enough free disk space. Free up about 200 MB and try again.");
  EXPECT_EQ(repair_words(Ran{DiskFull{524'288'000, 0}}),
            "Not enough free disk space. Free up about 700 MB and try again.");
  EXPECT_EQ(repair_words(Ran{Done{1, 0}}), "Repaired: 1 picture file was downloaded again.");
  EXPECT_EQ(repair_words(Ran{Done{3, 0}}), "Repaired: 3 picture files were downloaded again.");
  EXPECT_EQ(repair_words(Ran{Done{0, 0}}), "All pictures are in place. Nothing needed fixing.");
  EXPECT_EQ(get_words(Ran{RemovalRefused{1, 2}}), "These pictures are on this computer.");
  EXPECT_EQ(repair_words(Ran{RemovalRefused{1, 2}}), "Pictures repaired. Old pictures were kept for safety.");
  EXPECT_EQ(get_words(Ran{Locked{}}),
            "Some picture files are open in another program. Restart the computer; the download "
            "finishes when the Cam starts.");
}

TEST(ContentProgress, AThousandReportsInATenthOfASecondMakeTwoEvents) {
  FakeClock clock;
  std::vector<std::string> sent;
  ProgressReporter reporter(
      [&](const std::string& name, const Json& p) { sent.push_back(name + " " + p.dump()); },
      std::string("props/x"), clock);
  for (uint64_t i = 0; i < 1000; ++i) {
    reporter.report(i, 1000);
    clock.advance(std::chrono::microseconds(100));
  }
  reporter.report(1000, 1000);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "content-progress {\"done\":0,\"total\":1000,\"folder\":\"props/x\"}");
  EXPECT_EQ(sent[1], "content-progress {\"done\":1000,\"total\":1000,\"folder\":\"props/x\"}");
}

TEST_F(Commands, AFirstGetInstallsAndReportsWithoutContentReady) {
  publish(release_pack("r1"));
  EXPECT_EQ(*get(std::nullopt), "These pictures are on this computer.");
  EXPECT_EQ(read(root_ / "props/official/animals/farm/cow.png"), "cow of r1");
  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_THAT(all.front(), HasSubstr("content-progress {\"done\":0,\"total\":4,\"folder\":null}"));
  EXPECT_EQ(all.back(),
            "content-progress {\"phase\":\"done\",\"folder\":null,\"words\":\"These pictures are on this "
            "computer.\"}");
  for (const auto& e : all) EXPECT_THAT(e, Not(HasSubstr("content-ready")));
  EXPECT_THAT(log(), HasSubstr("get pictures (everything): Ran(Done { downloaded: 4, removed: 0 })"));
}

TEST_F(Commands, FolderArguments) {
  publish(release_pack("r1"));
  for (std::string bad : {"", "/", "//", "../x", "a\\b"}) {
    auto r = get(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "unknown folder");
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(service_->log().size(), 0u);
  EXPECT_EQ(*get("props/official/animals/"), "These pictures are on this computer.");
  EXPECT_EQ(read(root_ / "props/official/animals/cat.png"), "cat of r1");
  EXPECT_FALSE(files::exists(root_ / "backgrounds/nature/lake.jpg"));
  EXPECT_EQ(*get("props/official/animals"), "These pictures are on this computer.");
  EXPECT_THAT(events("content-progress").back(), HasSubstr("\"folder\":\"props/official/animals\""));
}

TEST_F(Commands, AWatchingClassStopsTheGetBeforeAnyRequest) {
  publish(release_pack("r1"));
  watching_ = true;
  EXPECT_EQ(*get("props/official/animals"),
            "A class is using the camera. The pictures arrive by themselves after the class.");
  EXPECT_EQ(service_->log().size(), 0u);
  EXPECT_EQ(events("content-progress").back(),
            "{\"phase\":\"stopped\",\"folder\":\"props/official/animals\",\"words\":\"A class is using the "
            "camera. The "
            "pictures arrive by themselves after the class.\"}");
}

TEST_F(Commands, MissingFilesAfterAnUpToDateAreCounted) {
  publish(release_pack("r1"));
  ASSERT_TRUE(get(std::nullopt));
  service_->on(std::string("/v1/content/") + core::kProgramVersion, ::qvcam::testing::status(204));
  fs::remove(root_ / "props/official/animals/cat.png");
  fs::remove(root_ / "previews/cat.png");  // never counted
  EXPECT_EQ(*get(std::nullopt),
            "1 picture could not be downloaded right now. The Cam tries again by itself; if this "
            "stays, check the internet connection.");
  fs::remove(root_ / "props/official/animals/farm/cow.png");
  auto words = *get(std::nullopt);
  EXPECT_THAT(words, ::testing::StartsWith("2 pictures could not be downloaded right now."));
  EXPECT_THAT(events("content-progress").back(), HasSubstr("\"phase\":\"stopped\""));
}

TEST_F(Commands, RepairFetchesADamagedPictureAndRefusesASecondRepairMeanwhile) {
  publish(release_pack("r1"));
  ASSERT_TRUE(get(std::nullopt));
  write(root_ / "backgrounds/nature/lake.jpg", "lake of r9");
  std::promise<void> entered, go;
  auto go_future = go.get_future().share();
  bool first = true;
  Emit blocking = [&](const std::string& name, const Json& payload) {
    emit_(name, payload);
    if (name == "content-repair" && first) {
      first = false;
      entered.set_value();
      go_future.wait();
    }
  };
  auto running =
      std::async(std::launch::async, [&] { return content_repair([] { return false; }, blocking, clock_); });
  entered.get_future().wait();
  clear_events();
  EXPECT_EQ(*content_repair([] { return false; }, emit_, clock_),
            "A repair is already running. It finishes by itself; you can keep teaching.");
  EXPECT_TRUE(events().empty());
  go.set_value();
  EXPECT_EQ(*running.get(), "Repaired: 1 picture file was downloaded again.");
  EXPECT_EQ(read(root_ / "backgrounds/nature/lake.jpg"), "lake of r1");
  EXPECT_THAT(events("content-progress"), ::testing::IsEmpty());
  EXPECT_THAT(log(), HasSubstr("repair pictures: Ran(Done { downloaded: 1, removed: 0 })"));
}

// The folder is shared by every account. Another account's link where a listed folder belongs,
// leading to a folder of theirs with pictures of their own, is removed as an entry and the signed
// files put in its place; their folder stays as it was. Every command then tells what is there.
TEST_F(Commands, RepairPutsTheSignedFilesWhereAnotherAccountsLinkStood) {
  publish(release_pack("r1"));
  ASSERT_TRUE(get(std::nullopt));
  ::qvcam::testing::TempFolder theirs;
  write(theirs.path() / "cat.png", "their cat");
  write(theirs.path() / "farm/cow.png", "cow of r1");  // even the signed bytes
  fs::remove_all(root_ / "props/official/animals");
  fs::create_directory_symlink(theirs.path(), root_ / "props/official/animals");
  if (::geteuid() == 0) ASSERT_EQ(::lchown((root_ / "props/official/animals").c_str(), 4242, 4242), 0);
  auto folders = content_folders().dump();
  EXPECT_THAT(folders, HasSubstr("{\"key\":\"props/official/animals\",\"total\":2,\"here\":0,"));
  EXPECT_EQ(*content_repair([] { return false; }, emit_, clock_),
            "Repaired: 2 picture files were downloaded again.");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "props/official/animals")));
  EXPECT_EQ(read(root_ / "props/official/animals/cat.png"), "cat of r1");
  EXPECT_EQ(read(root_ / "props/official/animals/farm/cow.png"), "cow of r1");
  EXPECT_EQ(read(theirs.path() / "cat.png"), "their cat");
  EXPECT_EQ(*get(std::nullopt), "These pictures are on this computer.");
  EXPECT_THAT(log(), HasSubstr("props/official/animals/cat.png: props/official/animals was a link or junction; "
                               "removed, the file is put in place"));
}

// A file is judged by its bytes whoever put it there: another account's plain file with the
// signed bytes is this computer's picture and stays; a staged file of theirs is fetched again.
TEST_F(Commands, AnotherAccountsFileWithTheSignedBytesStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  Pack r1 = release_pack("r1");
  publish(r1);
  ASSERT_TRUE(get(std::nullopt));
  const fs::path cat = root_ / "props/official/animals/cat.png";
  ASSERT_EQ(::chown(cat.c_str(), 4242, 4242), 0);
  write(root_ / "backgrounds/nature/lake.jpg", "lake of r9");
  auto lake = r1.entry("backgrounds/nature/lake.jpg");
  const fs::path staged = staging_folder(root_) / staged_name(lake.sha256, lake.size);
  write(staged, r1.file(lake.path).bytes);
  ASSERT_EQ(::chown(staged.c_str(), 4242, 4242), 0);
  EXPECT_EQ(*content_repair([] { return false; }, emit_, clock_),
            "Repaired: 1 picture file was downloaded again.");
  struct stat st {};
  ASSERT_EQ(::lstat(cat.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  ASSERT_EQ(::lstat((root_ / "backgrounds/nature/lake.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(read(root_ / "backgrounds/nature/lake.jpg"), "lake of r1");
  EXPECT_EQ(*content_repair([] { return false; }, emit_, clock_), "All pictures are in place. Nothing needed fixing.");
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".swap.json")));
}

// Two teachers on one computer, the folders under the owner-only rule Windows gives the program
// data: B's download cut short (a file missing on the service) leaves B's files staged, and A's
// next get still fetches and puts every file in place, whether B's staging is closed to others or
// open to every account. Each teacher is a child running as an account of its own.
TEST_F(Commands, ATeachersUnfinishedDownloadDoesNotBlockAnothers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  constexpr uid_t kA = 4242, kB = 4343;
  open_to_every_account();
  const std::string on_computer = "These pictures are on this computer.";
  for (bool open_staging : {false, true}) {
    SCOPED_TRACE(open_staging ? "B's staging open to every account" : "B's staging as B made it");
    fs::remove_all(data_.path() / "Brindlemoss Cam");
    // r2 adds two pictures; the service misses one of them at first.
    Pack r2 = release_pack("r1");
    r2.release = "r2";
    r2.files.push_back({"props/official/animals/owl.png", "owl of r2"});
    r2.files.push_back({"props/official/animals/fox.png", "fox of r2"});
    publish(release_pack("r1"));
    ASSERT_EQ(get_as(kA), on_computer);
    share(data_.path() / "Brindlemoss Cam");
    publish(r2);
    service_->on("/c/" + r2.entry("props/official/animals/fox.png").sha256, ::qvcam::testing::status(404));
    EXPECT_THAT(get_as(kB), HasSubstr("Check the internet connection"));
    ASSERT_TRUE(fs::exists(root_ / ".staging"));
    if (open_staging) fs::permissions(root_ / ".staging", static_cast<fs::perms>(01777));
    publish(r2);
    EXPECT_EQ(get_as(kA), on_computer);
    for (const auto& f : r2.files) EXPECT_EQ(read(root_ / f.path), f.bytes) << f.path;
    // B's files stay where B left them; B's next get finds its pictures in place.
    EXPECT_EQ(get_as(kB), on_computer);
  }
  // B made a folder at A's name in the staging folder, holding a file of B's: A's get names that,
  // not the connection.
  const fs::path blocked = root_ / ".staging" / ("u" + std::to_string(kA));
  fs::create_directories(blocked);
  fs::permissions(root_ / ".staging", static_cast<fs::perms>(01777));
  write(blocked / "b", "B's");
  for (const fs::path& p : {root_ / ".staging", blocked, blocked / "b"}) ASSERT_EQ(::chown(p.c_str(), kB, kB), 0);
  fs::remove(root_ / "props/official/animals/owl.png");
  const auto answer = get_as(kA);
  EXPECT_THAT(answer, HasSubstr("the staging folder belongs to another account"));
  EXPECT_THAT(answer, Not(HasSubstr("internet")));
}

// Another account's file at the name a move works under, in a folder every account writes:
// each account moves under a name of its own, and A's new picture is put in place.
TEST_F(Commands, AnotherAccountsFileAtAMovesWorkNameDoesNotStopIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  constexpr uid_t kA = 4242, kB = 4343;
  open_to_every_account();
  const std::string on_computer = "These pictures are on this computer.";
  publish(release_pack("r1"));
  ASSERT_EQ(get_as(kA), on_computer);
  share(data_.path() / "Brindlemoss Cam");
  Pack r2 = release_pack("r1");
  r2.release = "r2";
  r2.files.push_back({"props/official/animals/owl.png", "owl of r2"});
  publish(r2);
  const auto owl = r2.entry("props/official/animals/owl.png");
  const std::string staged = owl.sha256 + "-" + std::to_string(owl.size);
  const fs::path theirs = root_ / "props/official/animals" / ("." + staged + ".qvmove");
  write(theirs, "B's");
  for (const fs::path& p : {theirs.parent_path(), theirs}) ASSERT_EQ(::chown(p.c_str(), kB, kB), 0);
  EXPECT_EQ(get_as(kA), on_computer);
  EXPECT_EQ(read(root_ / "props/official/animals/owl.png"), "owl of r2");
}

// Three teachers on one computer, the folders owner-only: what each installed is served after a
// restart, though the folder's list files stay those of whoever wrote them first (only their
// owner replaces them), and whichever teacher ran last.
TEST_F(Commands, EveryTeachersReleaseIsServedAfterARestartInAnOwnerOnlyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  constexpr uid_t kA = 4242, kB = 4343, kC = 4444;
  open_to_every_account();
  // Each start as `uid`, then what the pages get for each path.
  auto served_after_start = [&](uid_t uid, const std::vector<std::string>& paths) {
    std::string job = "serve";
    for (const auto& p : paths) job += "\n" + p;
    return as_account(uid, job);
  };
  const std::string cat = "props/official/animals/cat.png", owl = "props/official/animals/owl.png",
                    hen = "props/official/animals/hen.png", lake = "backgrounds/nature/lake.jpg";
  const std::string on_computer = "These pictures are on this computer.";
  // A fetches one folder of r1: its lists stay kept beside the pictures.
  publish(release_pack("r1"));
  ASSERT_EQ(get_as(kA, "props/official/animals"), on_computer);
  share(data_.path() / "Brindlemoss Cam");
  // B installs r2, which adds a picture; the list files stay A's.
  Pack r2 = release_pack("r2");
  r2.files[0].bytes = "cat of r1";  // A's files, which B may not replace, stay as r1 had them
  r2.files[1].bytes = "cow of r1";
  r2.files.push_back({owl, "owl of r2"});
  publish(r2);
  EXPECT_EQ(get_as(kB), on_computer);
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / ".release").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kA);
  EXPECT_EQ(read(root_ / owl), "owl of r2");
  EXPECT_EQ(served_after_start(kB, {cat, owl, lake}), "200 200 200 ");
  // A installs r3, which changes a picture B put in a folder of B's (B's alone to replace) and
  // adds one: A's install stops there, its new picture in place.
  Pack r3 = r2;
  r3.release = "r3";
  r3.files[2].bytes = "lake of r3";
  r3.files.push_back({hen, "hen of r3"});
  publish(r3);
  EXPECT_NE(get_as(kA), on_computer);
  EXPECT_EQ(read(root_ / lake), "lake of r2");
  EXPECT_EQ(read(root_ / hen), "hen of r3");
  EXPECT_EQ(served_after_start(kA, {cat, owl, hen, lake}), "200 200 200 200 ");
  // B again, then a third teacher who never installed anything.
  EXPECT_EQ(get_as(kB), on_computer);
  EXPECT_EQ(read(root_ / lake), "lake of r3");
  EXPECT_EQ(served_after_start(kB, {lake, hen}), "200 200 ");
  EXPECT_EQ(served_after_start(kC, {cat, owl, hen, lake, "previews/cat.png"}), "200 200 200 200 200 ");
}

// Two teachers signed in at once, both programs running all along, the folders as Windows keeps
// the program data (every account creates, only the owner replaces): each program serves what the
// other installed, pictures and the page's code files, without a restart or a repair.
TEST_F(Commands, TwoRunningProgramsServeWhatTheOtherInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  constexpr uid_t kA = 4242, kB = 4343;
  open_to_every_account();
  const std::string on_computer = "These pictures are on this computer.";
  const std::string cat = "props/official/animals/cat.png", vision = "mediapipe/wasm/vision.js",
                    extra = "mediapipe/wasm/extra.wasm";
  publish(lesson_pack("r1"));
  Running a(*this, kA);
  ASSERT_EQ(a.ask("get"), on_computer);
  share(data_.path() / "Brindlemoss Cam");
  Running b(*this, kB);
  ASSERT_EQ(b.ask("serve " + cat + " " + vision), "200 200 ");
  // r2 changes the picture and the script; A gets it in the middle of B's lesson.
  publish(lesson_pack("r2"));
  ASSERT_EQ(a.ask("get"), on_computer);
  EXPECT_EQ(read(root_ / vision), "vision of r2");
  EXPECT_EQ(a.ask("serve " + cat + " " + vision), "200 200 ");
  EXPECT_EQ(b.ask("serve " + cat + " " + vision), "200 200 ");
  EXPECT_EQ(b.ask("get"), on_computer);
  EXPECT_EQ(b.ask("serve " + cat + " " + vision), "200 200 ");
  // r3 adds a code file; B gets it, A's lists and files stay A's (only A replaces them).
  Pack r3 = lesson_pack("r2");
  r3.release = "r3";
  r3.files.push_back({extra, "extra of r3", true});
  publish(r3);
  ASSERT_EQ(b.ask("get"), on_computer);
  EXPECT_EQ(read(root_ / extra), "extra of r3");
  EXPECT_EQ(b.ask("serve " + extra + " " + cat), "200 200 ");
  EXPECT_EQ(a.ask("serve " + extra + " " + cat + " " + vision), "200 200 200 ");
  EXPECT_EQ(a.ask("get"), on_computer);
  EXPECT_EQ(a.ask("serve " + extra + " " + cat + " " + vision), "200 200 200 ");
}

// This program keeps up with what another account's program installs while it runs: the lists are
// read again when their files changed, at a get that finds the pictures up to date and at the
// background pass; a refused picture is not read again at each request, nor are the lists, while
// their files stay as they were.
TEST_F(Commands, AnotherAccountsInstallIsReadWhenItsListsChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  constexpr uid_t kA = 4242;
  open_to_every_account();
  const std::string on_computer = "These pictures are on this computer.";
  const std::string cat = "props/official/animals/cat.png";
  auto with_code = [](const std::string& release, const std::vector<std::string>& added) {
    Pack p = lesson_pack("r1");
    p.release = release;
    for (const auto& path : added) p.files.push_back({path, path + " of " + release, true});
    return p;
  };
  publish(lesson_pack("r1"));
  ASSERT_EQ(get_as(kA), on_computer);
  share(data_.path() / "Brindlemoss Cam");
  set_up_content();
  EXPECT_FALSE(is_served_code_file("mediapipe/a.wasm"));
  // The get finds A's r2 already in place.
  publish(with_code("r2", {"mediapipe/a.wasm"}));
  ASSERT_EQ(get_as(kA), on_computer);
  EXPECT_EQ(*get(std::nullopt), on_computer);
  EXPECT_TRUE(is_served_code_file("mediapipe/a.wasm"));
  // So does the background pass with A's r3.
  publish(with_code("r3", {"mediapipe/a.wasm", "mediapipe/b.wasm"}));
  ASSERT_EQ(get_as(kA), on_computer);
  clear_events();
  content_download_pass(DownloadThreadStart{emit_, [] { return false; }, false}, clock_);
  EXPECT_TRUE(is_served_code_file("mediapipe/b.wasm"));
  EXPECT_TRUE(events().empty());
  // Other bytes at the picture: refused, and neither the picture nor the lists read again.
  write(root_ / cat, "their cat");
  int list_reads = 0, cat_reads = 0;
  files::ScopedFaults count([&](files::Op op, const fs::path& p) -> std::optional<int> {
    list_reads += op == files::Op::open && p.filename().string().starts_with(".") ? 1 : 0;
    cat_reads += op == files::Op::read && p == root_ / cat ? 1 : 0;
    return std::nullopt;
  });
  EXPECT_EQ(status_of(cat), 404);
  const int first_reads = cat_reads;
  EXPECT_GT(first_reads, 0);
  EXPECT_EQ(status_of(cat), 404);
  EXPECT_EQ(status_of(cat), 404);
  EXPECT_EQ(cat_reads, first_reads);
  EXPECT_EQ(list_reads, 0);
  // A's r4 signs those bytes: served at the next request.
  Pack r4 = with_code("r4", {"mediapipe/a.wasm", "mediapipe/b.wasm"});
  r4.files[0].bytes = "their cat";
  publish(r4);
  ASSERT_EQ(get_as(kA), on_computer);
  EXPECT_EQ(status_of(cat), 200);
  EXPECT_GT(list_reads, 0);
}

// Files another account put at listed names, of any size: huge and sparse ones, and ones of the
// listed length that grow while they are read. The program starts, answers the pages and gets
// pictures without reading any of them past its listed length; each counts as changed.
TEST_F(Commands, AnotherAccountsHugeAndGrowingFilesAreNotReadPastTheirListedLength) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  constexpr uid_t kA = 4242;
  const std::string cat = "props/official/animals/cat.png", lake = "backgrounds/nature/lake.jpg",
                    vision = "mediapipe/wasm/vision.js", wasm = "mediapipe/wasm/vision_internal.wasm",
                    cow = "props/official/animals/farm/cow.png";
  Pack r1 = lesson_pack("r1");
  r1.files.push_back({wasm, "wasm of r1", true});
  publish(r1);
  ASSERT_TRUE(get(std::nullopt));
  const std::vector<std::string> huge{cat, vision}, growing{lake, wasm};
  for (const auto& path : huge) {
    ASSERT_EQ(::truncate((root_ / path).c_str(), off_t{8} << 40), 0);
    ASSERT_EQ(::chown((root_ / path).c_str(), kA, kA), 0);
  }
  for (const auto& path : growing) ASSERT_EQ(::chown((root_ / path).c_str(), kA, kA), 0);
  // The account's files only: what the program puts in their place is read as it needs.
  auto theirs = [&](const std::vector<std::string>& paths, const fs::path& p) {
    struct stat st {};
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) { return p == root_ / path; }) &&
           ::stat(p.c_str(), &st) == 0 && st.st_uid == kA;
  };
  std::mutex m;
  std::map<fs::path, int> reads;
  files::ScopedFaults reading([&](files::Op op, const fs::path& p) -> std::optional<int> {
    if (op != files::Op::read) return std::nullopt;
    std::lock_guard g(m);
    if (theirs(huge, p)) {
      ADD_FAILURE() << "a huge file was read: " << p;
      return EIO;
    }
    if (!theirs(growing, p)) return std::nullopt;
    // Grows by a MiB at every read; more reads than its listed length takes are a read past it.
    if (++reads[p] > 2) {
      ADD_FAILURE() << "read past its listed length: " << p;
      return EIO;
    }
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(::truncate(p.c_str(), st.st_size + (off_t{1} << 20)), 0);
    return std::nullopt;
  });
  set_up_content();
  EXPECT_FALSE(is_served_code_file(vision));
  EXPECT_FALSE(is_served_code_file(wasm));
  for (const auto& path : growing) ASSERT_EQ(::truncate((root_ / path).c_str(), r1.file(path).bytes.size()), 0);
  reads.clear();
  for (const auto& path : {cat, vision, lake, wasm}) EXPECT_EQ(status_of(path), 404) << path;
  EXPECT_EQ(status_of(cow), 200);
  for (const auto& path : growing) ASSERT_EQ(::truncate((root_ / path).c_str(), r1.file(path).bytes.size()), 0);
  reads.clear();
  // Get pictures puts the signed files in their place (this account may replace them here).
  EXPECT_THAT(*get(std::nullopt), Not(HasSubstr("internet")));
  for (const auto& f : r1.files) {
    EXPECT_EQ(read(root_ / f.path), f.bytes) << f.path;
    EXPECT_EQ(status_of(f.path), 200) << f.path;
  }
  // A served code file that becomes huge is refused without being read.
  ASSERT_EQ(::chown((root_ / vision).c_str(), kA, kA), 0);
  ASSERT_EQ(::truncate((root_ / vision).c_str(), off_t{8} << 40), 0);
  EXPECT_EQ(status_of(vision), 404);
}

// The lock file across processes is another account's once that account's program made it: this
// account's refreshes still take it (it is opened for reading), so a background pass gives up
// while it is held rather than running beside the refresh that holds it.
TEST_F(Commands, AnotherAccountsRunLockStillKeepsRefreshesApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  constexpr uid_t kA = 4242, kB = 4343;
  open_to_every_account();
  publish(release_pack("r1"));
  ASSERT_EQ(get_as(kA), "These pictures are on this computer.");
  ASSERT_EQ(get_as(kA), "These pictures are on this computer.");  // the first made the folder
  share(data_.path() / "Brindlemoss Cam");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / ".run-lock").c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, kA);
  {
    auto held = files::lock_exclusive(root_ / ".run-lock");
    ASSERT_TRUE(held);
    EXPECT_EQ(as_account(kB, "background"), "Skipped");
  }
  EXPECT_EQ(as_account(kB, "background"), "UpToDate");
}

// Every picture the computer holds of a signed release stays served through a new release: a
// one-folder get writes the new list while other folders still hold the old one's bytes, an
// install that fails after part of its swap leaves files of both, the swap itself runs while the
// pages ask, and a restart comes after each. Bytes no signed list names are never served.
TEST_F(Commands, EveryPictureStaysServedThroughANewRelease) {
  auto status = [](const std::string& path) { return status_of(path); };
  const std::string cat = "props/official/animals/cat.png", lake = "backgrounds/nature/lake.jpg";
  publish(release_pack("r1"));
  ASSERT_TRUE(get(std::nullopt));
  publish(release_pack("r2"));
  EXPECT_EQ(*get("props/official/animals"), "These pictures are on this computer.");
  EXPECT_EQ(read(root_ / cat), "cat of r2");
  EXPECT_EQ(read(root_ / lake), "lake of r1");
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart ? "after a restart" : "in the run");
    if (restart) set_up_content();
    EXPECT_EQ(status(cat), 200);
    EXPECT_EQ(status(lake), 200);
  }
  write(root_ / lake, "their lake");
  EXPECT_EQ(status(lake), 404);

  // r3: the swap runs while the pages ask, and fails at its last file.
  publish(release_pack("r3"));
  std::vector<int> during;
  {
    files::ScopedFaults faults([&](files::Op op, const fs::path& p) -> std::optional<int> {
      if (op != files::Op::rename || p != root_ / lake) return std::nullopt;
      during = {status(cat), status("props/official/animals/farm/cow.png")};
      return EIO;
    });
    EXPECT_THAT(*get(std::nullopt), HasSubstr("A picture file was not put in place (" + lake + ")"));
  }
  EXPECT_EQ(during, (std::vector<int>{200, 200}));
  EXPECT_EQ(read(root_ / cat), "cat of r3");
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart ? "after a restart" : "in the run");
    if (restart) set_up_content();
    EXPECT_EQ(status(cat), 200);
    EXPECT_EQ(status(lake), 404);  // still their bytes
  }
  // A full install leaves every file with the installed list's bytes: no earlier list is kept.
  EXPECT_EQ(*get(std::nullopt), "These pictures are on this computer.");
  EXPECT_FALSE(fs::exists(root_ / ".lists.json"));
  set_up_content();
  EXPECT_EQ(status(lake), 200);
  EXPECT_EQ(read(root_ / lake), "lake of r3");
  write(root_ / cat, "cat of r1");  // an earlier release's bytes, no longer held by any list
  EXPECT_EQ(status(cat), 404);
}

// A link that cannot be removed is never reported as repaired nor blamed on the connection.
TEST_F(Commands, ALinkThatStaysIsNamedInTheWords) {
  publish(release_pack("r1"));
  ASSERT_TRUE(get(std::nullopt));
  ::qvcam::testing::TempFolder theirs;
  fs::remove_all(root_ / "backgrounds/nature");
  fs::create_directory_symlink(theirs.path(), root_ / "backgrounds/nature");
  files::ScopedFaults kept([&](files::Op op, const fs::path& p) -> std::optional<int> {
    if (op == files::Op::remove && p == root_ / "backgrounds/nature") return EPERM;
    return std::nullopt;
  });
  const std::string why = "a link or junction stands on its way and could not be removed";
  EXPECT_EQ(*content_repair([] { return false; }, emit_, clock_),
            "A picture file was not repaired (backgrounds/nature/lake.jpg): " + why +
                ". Try Repair pictures again later.");
  EXPECT_EQ(*get("backgrounds"),
            "A picture file was not put in place (backgrounds/nature/lake.jpg): " + why +
                ". The Cam tries again by itself.");
  EXPECT_THAT(events("content-progress").back(), HasSubstr("\"phase\":\"stopped\""));
  EXPECT_FALSE(files::exists(theirs.path() / "lake.jpg"));
}

// A job that ends with a fault instead of an outcome is rejected with the fault's text, sends no
// finished event, and leaves the next repair free to start, whatever was thrown.
TEST_F(Commands, AJobThatEndsAbnormallyIsRejectedAndTheNextRepairRuns) {
  publish(release_pack("r1"));
  ASSERT_TRUE(get(std::nullopt));
  clear_events();
  auto sink_gone = []() -> bool { throw std::runtime_error("the frame sink is gone"); };
  auto got = content_get("props", sink_gone, emit_, clock_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "the download stopped (the frame sink is gone)");
  EXPECT_TRUE(events().empty());
  auto repaired = content_repair(sink_gone, emit_, clock_);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().text, "the repair stopped (the frame sink is gone)");
  auto odd = []() -> bool { throw 7; };
  repaired = content_repair(odd, emit_, clock_);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().text, "the repair stopped (an unexpected failure)");
  EXPECT_EQ(*content_repair([] { return false; }, emit_, clock_),
            "All pictures are in place. Nothing needed fixing.");
}

TEST_F(Commands, FoldersCountWhatIsHereAndWhatIsStaged) {
  EXPECT_EQ(content_folders().dump(), "{\"folders\":[]}");
  Pack r1 = release_pack("r1");
  publish(r1);
  ASSERT_TRUE(get(std::nullopt));
  fs::remove(root_ / "props/official/animals/cat.png");
  auto cat = r1.entry("props/official/animals/cat.png");
  write(staging_folder(root_) / (staged_name(cat.sha256, cat.size) + ".part"),
        r1.file(cat.path).bytes.substr(0, 3));
  auto cow = r1.file("props/official/animals/farm/cow.png").bytes.size();
  auto lake = r1.file("backgrounds/nature/lake.jpg").bytes.size();
  EXPECT_EQ(content_folders().dump(),
            fmt::format(
                "{{\"folders\":[{{\"key\":\"backgrounds/nature\",\"total\":1,\"here\":1,\"bytes_total\":{0},"
                "\"bytes_here\":{0}}},{{\"key\":\"props/official/animals\",\"total\":2,\"here\":1,"
                "\"bytes_total\":{1},\"bytes_here\":{2}}}]}}",
                lake, cat.size + cow, cow + 3));
}

class DownloadThread : public Commands {
 protected:
  // Runs the thread for `passes` passes; answers the clock's readings at the start of each.
  std::vector<std::chrono::seconds> run(bool no_folder_at_start, int passes) {
    std::vector<std::chrono::seconds> at;
    MonoTime start = clock_.now();
    DownloadThreadStart s{emit_, [&] { return watching_.load(); }, no_folder_at_start};
    // Asked before each wait (go on while passes are left) and after it (a pass starts now).
    int calls = 0;
    content_download_thread(s, clock_, [&] {
      if (calls++ % 2 == 0) return passes > 0;
      at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start));
      --passes;
      return true;
    });
    return at;
  }
};

TEST_F(DownloadThread, AFirstPassWithoutAFolderInstallsAndSaysTheContentIsReady) {
  publish(release_pack("r1"));
  auto at = run(true, 2);
  // The pass's own paced requests take a moment of the clock; the next pass is 600 s after its end.
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0], std::chrono::seconds(0));
  EXPECT_GE(at[1], std::chrono::seconds(600));
  EXPECT_LT(at[1], std::chrono::seconds(610));
  EXPECT_TRUE(content_root());
  EXPECT_THAT(log(), HasSubstr("no picture folder yet: downloading the pictures"));
  auto all = events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2],
            "content-progress {\"phase\":\"done\",\"folder\":null,\"words\":\"These pictures are "
            "on this computer.\"}");
  EXPECT_EQ(all.back(), "content-ready null");  // once: the second pass found everything up to date
}

TEST_F(DownloadThread, PassesWaitSixtySecondsThenTenMinutesAndStayOutOfClasses) {
  publish(release_pack("r1"));
  ASSERT_TRUE(get(std::nullopt));
  clear_events();
  watching_ = true;
  size_t asked = service_->log().size();
  auto at = run(false, 2);
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{std::chrono::seconds(60), std::chrono::seconds(660)}));
  EXPECT_EQ(service_->log().size(), asked);
  EXPECT_TRUE(events().empty());
  EXPECT_THAT(log(), Not(HasSubstr("picture update")));
}

TEST_F(DownloadThread, OutcomesAreLoggedAndReported) {
  publish(release_pack("r1"));
  ASSERT_TRUE(get(std::nullopt));
  clear_events();
  // Up to date: nothing.
  run(false, 1);
  EXPECT_TRUE(events().empty());
  // Busy: the skipped line only.
  {
    auto held = files::lock_exclusive(root_ / ".run-lock");
    run(false, 1);
  }
  EXPECT_TRUE(events().empty());
  EXPECT_THAT(
      log(),
      HasSubstr("picture update skipped: Repair pictures (or another update) is already running on the "
                "pictures; it will look again in 10 minutes"));
  // A full disk.
  publish(release_pack("r2"));
  files::ScopedFaults full([](files::Op op, const fs::path&) -> std::optional<int> {
    if (op == files::Op::free_space) return EIO;
    return std::nullopt;
  });
  run(false, 1);
  EXPECT_THAT(log(), HasSubstr("picture update: not enough free disk space (needs about "));
  EXPECT_THAT(
      events("content-progress").back(),
      ::testing::MatchesRegex(
          R"(\{"phase":"stopped","folder":null,"words":"Not enough free disk space. Free up about [0-9]+ MB and try again."\})"));
}

}  // namespace
}  // namespace qvcam::content

// An install of release 2 over release 1 killed at each of its steps: after the start-up replay
// the folder holds all of release 1 or all of release 2, never a mix, and a file that was fetched
// and checked is never fetched again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "content/index.h"
#include "content/install.h"
#include "content/swap.h"
#include "content/tests/service_fixture.h"

extern char** environ;

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;
using testing::Pack;

Pack release(const std::string& name) {
  Pack p;
  p.release = name;
  for (int i = 0; i < 4; ++i)
    p.files.push_back(
        {fmt::format("props/official/animals/p{}.png", i), fmt::format("{} picture {}", name, i)});
  // A file only the first release lists: the second run removes it.
  if (name == "r1") p.files.push_back({"props/old/gone.png", "r1 only"});
  return p;
}

class Crash : public testing::ServiceTest {
 protected:
  // Runs the driver; answers its exit: killed or not, and what it printed.
  int drive(const Pack& pack, const std::string& step, int k) {
    auto list_file = data_.path() / "list.json";
    EXPECT_TRUE(files::write_file(list_file, pack.manifest()));
    std::string args[] = {QVCAM_INSTALL_DRIVER, root_.string(), list_file.string(), service_->base(),
                          ca_.ca_file.string(), step,           std::to_string(k)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
  // "r1" or "r2" when every listed file of that release matches it by hash, else "mix".
  std::string state(const Pack& r1, const Pack& r2) {
    auto whole = [&](const Pack& p) {
      Checked c = check_files_by_hash(root_, [&] {
        std::vector<Entry> es;
        for (const auto& f : p.files) es.push_back(p.entry(f.path));
        return es;
      }());
      return c.missing.empty() && c.changed.empty();
    };
    if (whole(r1)) return "r1";
    if (whole(r2)) return "r2";
    return "mix";
  }
};

TEST_F(Crash, AKilledInstallNeverLeavesAMix) {
  Pack r1 = release("r1"), r2 = release("r2");
  struct Case {
    std::string step;
    int k;
    std::string after;  // the release in place after the start-up replay
  };
  std::vector<Case> cases{{"fetching", 0, "r1"}, {"journal", 0, "r2"}, {"rename", 0, "r2"},
                          {"rename", 2, "r2"},   {"moving", 0, "r2"},  {"moving", 2, "r2"},
                          {"removal", 0, "r2"},  {"index", 0, "r2"}};
  auto fetched = [&] {
    size_t n = 0;
    for (const auto& l : service_->log()) n += l.path.starts_with("/c/") ? 1 : 0;
    return n;
  };
  testing::publish(*service_, key_, r1, "unused");
  ASSERT_EQ(WEXITSTATUS(drive(r1, "none", 0)), 0);
  ASSERT_EQ(state(r1, r2), "r1");
  const auto installed = data_.path() / "release-1";
  fs::copy(root_, installed, fs::copy_options::recursive);
  testing::publish(*service_, key_, r2, "unused");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " " + std::to_string(c.k));
    fs::remove_all(root_);
    fs::copy(installed, root_, fs::copy_options::recursive);
    int status = drive(r2, c.step, c.k);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the driver was not stopped at " << c.step;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // The program's start: the journal is finished before anything reads the folder.
    EXPECT_THAT(replay_swap_journal(root_).held, ::testing::IsEmpty());
    EXPECT_EQ(state(r1, r2), c.after);
    for (const auto& e : fs::recursive_directory_iterator(root_))
      EXPECT_FALSE(e.path().filename().string().ends_with(".qvmove")) << e.path();
    // The next run completes release 2 whatever was left, fetching nothing once the swap began.
    const size_t before = fetched();
    ASSERT_EQ(WEXITSTATUS(drive(r2, "none", 0)), 0);
    EXPECT_EQ(state(r1, r2), "r2");
    if (c.after == "r2") EXPECT_EQ(fetched(), before);
    EXPECT_FALSE(files::exists(root_ / "props/old/gone.png"));
  }
}

}  // namespace
}  // namespace qvcam::content

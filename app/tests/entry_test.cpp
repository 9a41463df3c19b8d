/*
 * Covers two start-up paths of the program's entry point. leave_elevated_start is driven by a
 * scripted elevation system that records, in order, what it was asked. It must relaunch through
 * the shell only when the shell runs with normal rights, and otherwise admit the hand-over message
 * from lower rights. serve_command_line runs its removal, benchmark and wait modes with
 * environment folders pointed into the fixture's directory, to check which mode decides and where
 * the benchmark report is written or refused.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/tests/shell_fixture.h"
#include "platform/elevation.h"
#include "platform/files.h"

namespace qvcam::app {
namespace {

using elevation::Elevation;

// The system's answers as a case sets them; what the start-up asked of it, in order.
class FakeElevation final : public elevation::ElevationSystem {
 public:
  // The defaults describe the relaunch path: this program elevated, a shell process 4242 with
  // normal rights, a known program path and a start that works.
  Elevation own_answer = Elevation::elevated;
  std::optional<uint32_t> shell = 4242;
  Elevation shell_answer = Elevation::not_elevated;
  std::optional<std::filesystem::path> program = "C:\\Program Files\\Brindlemoss Cam\\brindlemoss_cam.exe";
  bool start_works = true;
  // Only shell_process, of_process, start_with_argument and the admit call are recorded; own,
  // own_program and explorer leave no entry.
  std::vector<std::string> journal;

  Elevation own() override { return own_answer; }
  std::optional<uint32_t> shell_process() override {
    journal.push_back("shell?");
    return shell;
  }
  Elevation of_process(uint32_t id) override {
    journal.push_back("rights of " + std::to_string(id));
    return shell_answer;
  }
  std::optional<std::filesystem::path> own_program() override { return program; }
  std::filesystem::path explorer() override { return "C:\\Windows\\explorer.exe"; }
  bool start_with_argument(const std::filesystem::path& p, const std::filesystem::path& argument) override {
    journal.push_back("start " + p.string() + " [" + argument.string() + "]");
    return start_works;
  }
  void admit_copy_data_from_lower_rights() override { journal.push_back("admit WM_COPYDATA"); }
};

TEST(ElevatedStart, RelaunchesOnlyThroughAShellWithNormalRightsElseAdmitsTheHandOver) {
  const std::string relaunch =
      "start C:\\Windows\\explorer.exe [C:\\Program Files\\Brindlemoss Cam\\brindlemoss_cam.exe]";
  struct Case {
    const char* name;
    void (*arrange)(FakeElevation&);
    ElevatedStart outcome;
    std::vector<std::string> journal;
  };
  // When not elevated or unknown, nothing is asked. Otherwise the shell is looked up and its
  // rights asked, and only not_elevated leads to starting explorer with the program as argument. A
  // missing shell, an elevated or unknown shell, an unknown program path or a failed start ends in
  // admitting the hand-over and staying elevated; the failed start still shows its attempt first.
  const Case cases[] = {
      {"not elevated",
       [](FakeElevation& f) { f.own_answer = Elevation::not_elevated; },
       ElevatedStart::not_elevated,
       {}},
      {"own rights unknown",
       [](FakeElevation& f) { f.own_answer = Elevation::undetermined; },
       ElevatedStart::not_elevated,
       {}},
      {"shell with normal rights",
       [](FakeElevation&) {},
       ElevatedStart::relaunched,
       {"shell?", "rights of 4242", relaunch}},
      {"no shell window",
       [](FakeElevation& f) { f.shell = std::nullopt; },
       ElevatedStart::stays_elevated,
       {"shell?", "admit WM_COPYDATA"}},
      {"elevated shell",
       [](FakeElevation& f) { f.shell_answer = Elevation::elevated; },
       ElevatedStart::stays_elevated,
       {"shell?", "rights of 4242", "admit WM_COPYDATA"}},
      {"shell rights unknown",
       [](FakeElevation& f) { f.shell_answer = Elevation::undetermined; },
       ElevatedStart::stays_elevated,
       {"shell?", "rights of 4242", "admit WM_COPYDATA"}},
      {"own path unknown",
       [](FakeElevation& f) { f.program = std::nullopt; },
       ElevatedStart::stays_elevated,
       {"shell?", "rights of 4242", "admit WM_COPYDATA"}},
      {"explorer does not start",
       [](FakeElevation& f) { f.start_works = false; },
       ElevatedStart::stays_elevated,
       {"shell?", "rights of 4242", relaunch, "admit WM_COPYDATA"}},
  };
  for (const auto& c : cases) {
    // Names the case in every failure message of this iteration.
    SCOPED_TRACE(c.name);
    FakeElevation system;
    c.arrange(system);
    EXPECT_EQ(leave_elevated_start(system), c.outcome);
    EXPECT_EQ(system.journal, c.journal);
  }
}

// The modes' order: the wait first, then the camera removal before the benchmark; the benchmark's
// report lies in the program's log folder.
class CommandLineModes : public testing::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Both variables are recorded in saved_ before the fixture or a test changes them.
    for (const char* name : {"LOCALAPPDATA", "ProgramData"}) saved_.emplace_back(name, env::get(name));
    // A machine without a Windows build: the removal mode ends at once.
    env::set("ProgramData", (dir_ / "data").string());
  }
  std::vector<std::string> reports(const std::filesystem::path& logs) {
    std::vector<std::string> found;
    // A folder that cannot be listed yields no reports rather than an error.
    if (auto names = files::list(logs))
      for (const auto& n : *names)
        if (n.starts_with("openvino-bench-")) found.push_back(n);
    return found;
  }
};

TEST_F(CommandLineModes, BenchmarkReportGoesUnderLocalAppDataAfterTheWaitAndNotWithTheRemoval) {
  env::set("LOCALAPPDATA", (dir_ / "local").string());
  const auto logs = dir_ / "local" / kAppIdentifier / "logs";
  // With both mode switches given, the removal ends the run and the benchmark writes nothing.
  EXPECT_EQ(serve_command_line({"cam", "--remove-camera", "--engine-bench-openvino"}), 0);
  EXPECT_TRUE(reports(logs).empty()) << "the removal decides and the benchmark does not run";

  // The forked child sleeps 300 ms and leaves through _exit, skipping the exit handlers of the
  // copied test process.
  pid_t older = ::fork();
  if (older == 0) {
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  // The mode waits for the child's pid before the benchmark runs.
  auto code = serve_command_line({"cam", "--engine-bench-openvino", "--wait-for-pid", std::to_string(older)});
  // The older process had ended before the mode ran: it is waiting to be reaped.
  EXPECT_EQ(::waitpid(older, nullptr, WNOHANG), older);
  EXPECT_EQ(code, 0);
  auto made = reports(logs);
  ASSERT_EQ(made.size(), 1u);
  auto text = testing::read_file(logs / made[0]);
  // The report opens with its fixed title line and ends by naming its own path.
  EXPECT_TRUE(text.starts_with("Brindlemoss Cam OpenVINO test (checkpoint A2a, measure only)\n")) << text;
  EXPECT_TRUE(text.ends_with("\n(finished; this file: " + (logs / made[0]).string() + ")\n")) << text;
}

// Without LOCALAPPDATA the report goes where the daily log goes, the account's own data folder;
// a folder laid out beforehand in the shared temporary folder, with links at the coming report
// names, is never written. Without any data folder the mode says so and fails.
TEST_F(CommandLineModes, BenchmarkWithoutLocalAppDataWritesBesideTheDailyLogNeverInTheTemporaryFolder) {
  // TMPDIR, XDG_DATA_HOME and HOME are recorded in saved_ before being changed.
  for (const char* name : {"TMPDIR", "XDG_DATA_HOME", "HOME"}) saved_.emplace_back(name, env::get(name));
  namespace fs = std::filesystem;
  const auto temp = dir_ / "temp";
  const auto planted = temp / kAppIdentifier / "logs";
  fs::create_directories(planted);
  // The planted logs folder is open to all, and each second from five before now to 119 after gets
  // a link, at the report's name, to victim, so any write there would change victim.
  fs::permissions(planted, fs::perms::all);
  const auto victim = dir_ / "teacher-file";
  ASSERT_TRUE(files::write_file(victim, "the teacher's own"));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  for (int64_t s = now - 5; s < now + 120; ++s)
    fs::create_symlink(victim, planted / ("openvino-bench-" + std::to_string(s) + ".txt"));
  env::set("TMPDIR", temp.string());
  env::unset("LOCALAPPDATA");
  env::set("XDG_DATA_HOME", (dir_ / "data-home").string());

  EXPECT_EQ(serve_command_line({"cam", "--engine-bench-openvino"}), 0);
  EXPECT_EQ(testing::read_file(victim), "the teacher's own");
  // With LOCALAPPDATA unset, the log folder follows XDG_DATA_HOME.
  ASSERT_TRUE(program_log_folder());
  const auto logs = *program_log_folder();
  EXPECT_EQ(logs, dir_ / "data-home" / kAppIdentifier / "logs");
  auto made = reports(logs);
  ASSERT_EQ(made.size(), 1u);
  auto text = testing::read_file(logs / made[0]);
  EXPECT_TRUE(text.ends_with("\n(finished; this file: " + (logs / made[0]).string() + ")\n")) << text;

  // With no data-folder variable left, the mode exits with 1, says so on standard error, and still
  // leaves victim untouched.
  env::unset("XDG_DATA_HOME");
  env::unset("HOME");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(serve_command_line({"cam", "--engine-bench-openvino"}), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no local data folder"), std::string::npos);
  EXPECT_EQ(testing::read_file(victim), "the teacher's own");
}

// The report is the mode's only outcome: when it cannot be written the mode says so and fails.
TEST_F(CommandLineModes, BenchmarkWhoseReportCannotBeWrittenEndsWithStatus1) {
  // dir_ is created first so that the plain file can be written in it.
  std::filesystem::create_directories(dir_.path());
  ASSERT_TRUE(files::write_file(dir_ / "a-file", "not a folder"));
  // LOCALAPPDATA names a regular file, so the logs folder beneath it cannot be created.
  env::set("LOCALAPPDATA", (dir_ / "a-file").string());
  ::testing::internal::CaptureStderr();
  auto code = serve_command_line({"cam", "--engine-bench-openvino"});
  auto said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  // The message names the logs folder the mode tried to write in.
  EXPECT_NE(said.find("the OpenVINO test report could not be written in " +
                      (dir_ / "a-file" / kAppIdentifier / "logs").string()),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace qvcam::app

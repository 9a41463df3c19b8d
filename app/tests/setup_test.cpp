// The set-up step run whole against a window system in memory, with its worker threads recorded
// instead of started: its order, the registration timing and the start-with-Windows alignment.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/command_table.h"
#include "app/machine.h"
#include "app/setup.h"
#include "app/tests/fake_window_host.h"
#include "app/tests/shell_fixture.h"
#include "core/settings_store.h"
#include "frames/windows_build.h"
#include "platform/process.h"
#include "platform/process_stats.h"
#include "platform/registry.h"
#include "platform/startup_entry.h"

namespace qvcam::app {
namespace {

using testing::FakeWindowHost;
// The root for every machine-level registry value this test arranges.
constexpr auto kMachine = registry::Root::local_machine;

// A machine that cannot be arranged ends the run as failed.
#define ASSERT_SETUP(call)                                                           \
  do {                                                                               \
    if (auto arranged = (call); !arranged) return Error{"arranging failed: " #call}; \
  } while (0)

// The default machine is a start by the teacher on build 22631, with the camera source registered,
// no app.json, no startup entry and the program under Program Files.
struct Machine {
  bool background = false;
  const char* build = "22631";
  bool camera_source = true;
  const char* app_json = nullptr;  // nothing: no file
  bool entry_present = false;
  bool under_program_files = true;
};

class SetupStep : public testing::ShellTest {
 protected:
  // Points the local data, program data and profile folders into the test folder, so logs and
  // app.json land there, and clears the ignored-setting variable so only the test that sets it
  // logs it.
  void SetUp() override {
    ShellTest::SetUp();
    for (const char* name :
         {"LOCALAPPDATA", "ProgramData", "ProgramFiles", "USERPROFILE", "QVCAM_WV2_IGNORED"})
      saved_.emplace_back(name, env::get(name));
    env::set("LOCALAPPDATA", (dir_ / "local").string());
    env::set("ProgramData", (dir_ / "data").string());
    env::set("USERPROFILE", (dir_ / "profile").string());
    env::unset("QVCAM_WV2_IGNORED");
  }

  // Runs the step on `m`; the record interleaves the step's log lines with its thread starts.
  Result<void> run(const Machine& m, FakeWindowHost& windows_host) {
    // Any arranging step that fails returns an error naming the call instead of running the
    // set-up.
    ASSERT_SETUP(registry::set_string(kMachine, frames::kCurrentVersionKey, "CurrentBuildNumber", m.build));
    // The source's server key is deleted and written again only when camera_source is set, so each
    // case starts from a known registration.
    const auto server =
        std::string("SOFTWARE\\Classes\\CLSID\\") + frames::kMfSourceClsid + "\\InprocServer32";
    ASSERT_SETUP(registry::delete_tree(kMachine, server));
    if (m.camera_source) {
      std::ofstream(dir_ / "QVCamSource.dll") << "dll";
      ASSERT_SETUP(registry::set_string(kMachine, server, std::nullopt, (dir_ / "QVCamSource.dll").string()));
    }
    // Removed first, so an app.json from an earlier case does not count in this one.
    auto app_json = *core::app_json_path();
    std::filesystem::remove(app_json);
    if (m.app_json) {
      std::filesystem::create_directories(app_json.parent_path());
      std::ofstream(app_json) << m.app_json;
    }
    auto exe = *process::executable_path();
    // The grandparent of the test program counts as Program Files; "/nowhere" is a folder the
    // program is not under.
    env::set("ProgramFiles", m.under_program_files ? exe.parent_path().parent_path().string() : "/nowhere");
    entry = std::make_shared<StartupEntry>(dir_ / "autostart" / "cam.desktop", exe,
                                           std::vector<std::string>{"--background"});
    std::error_code ec;
    // The entry file is removed, so entry_present alone decides whether an entry exists before the
    // step.
    std::filesystem::remove_all(entry->file(), ec);
    if (m.entry_present) ASSERT_SETUP(entry->set_enabled(true));
    host.manage(entry);

    camera = std::make_shared<frames::Camera>();
    SetupInputs in;
    in.background = m.background;
    in.camera = camera;
    // Threads are recorded by name and never run.
    in.threads.start = [this](std::string_view what, std::function<void()>) {
      note("thread " + std::string(what));
    };
    // The CPU log start must report at least one processor and this process's own id.
    in.threads.start_cpu_log = [this](double processors, uint32_t own) {
      EXPECT_GE(processors, 1.0);
      EXPECT_EQ(own, process::current_id());
      note("cpu-log");
    };
    ShellWindows windows(windows_host);
    // Checks on the UI thread whether the main window already exists, so the record shows whether
    // windows were made before the hot-key thread.
    windows.start = [this, &windows_host](std::function<void()>) {
      bool made = false;
      windows_host.run_on_ui([&] { made = windows_host.windows.contains("main"); });
      note(made ? "thread hot keys, after the main window" : "thread hot keys, without a main window");
    };
    auto result = app_setup(in, host, windows);
    // Takes the log lines written after the last thread start.
    take_new_log_lines();
    return result;
  }

  // Log lines written before this start go into the record first, so the record keeps the order in
  // which they happened.
  void note(const std::string& what) {
    take_new_log_lines();
    record.push_back(what);
  }
  void take_new_log_lines() {
    std::vector<std::string> lines;
    auto folder = dir_ / "local" / kAppIdentifier / "logs";
    if (auto names = files::list(folder)) {
      for (const auto& name : *names) {
        auto text = testing::read_file(folder / name);
        // Splits on '\n'. A last line without a newline is still taken, and a trailing newline
        // adds no empty line.
        for (size_t start = 0, end; start < text.size(); start = end + 1) {
          end = text.find('\n', start);
          if (end == std::string::npos) end = text.size();
          auto line = text.substr(start, end - start);
          // Keeps each line from its "[" onward, dropping the prefix before the two spaces.
          lines.push_back(line.substr(line.find("  [") + 2));
        }
      }
    }
    // Every file is read again on each call; the count taken so far keeps earlier lines from being
    // recorded twice.
    for (size_t i = log_lines_taken; i < lines.size(); ++i) {
      // Lines starting "[app] test setting " are left out of the record.
      if (!lines[i].starts_with("[app] test setting ")) record.push_back(lines[i]);
    }
    log_lines_taken = lines.size();
  }
  bool has_line(const std::string& line) const {
    return std::find(record.begin(), record.end(), line) != record.end();
  }

  webview::QueueLoop loop;
  webview::Host host{loop, command_table()};
  std::shared_ptr<StartupEntry> entry;
  std::shared_ptr<frames::Camera> camera;
  std::vector<std::string> record;
  size_t log_lines_taken = 0;
};

// Each expected entry matches a recorded one that begins with it (machine facts vary).
void expect_record(const std::vector<std::string>& record, const std::vector<std::string>& expected) {
  // The sizes must match, and each recorded entry must begin with its expected prefix.
  ASSERT_EQ(record.size(), expected.size()) << ::testing::PrintToString(record);
  for (size_t i = 0; i < record.size(); ++i)
    EXPECT_TRUE(record[i].starts_with(expected[i]))
        << i << ": " << record[i] << "\nexpected: " << expected[i];
}

TEST_F(SetupStep, RunsItsStepsInOrderContentBeforeTheMachineNotesAndWindowsBeforeTheHotKeys) {
  // The logged value shows the invalid byte as the replacement character and the newline as a
  // backslash and n.
  env::set("QVCAM_WV2_IGNORED", "WEBVIEW2_USER\xFF_DATA\nFOLDER");
  FakeWindowHost windows;
  Machine m;
  m.entry_present = true;  // app.json missing: the entry goes
  ASSERT_TRUE(run(m, windows).ok());
  // Expected order: the first three worker threads, the start line and machine facts, the
  // registration choice, the startup-entry change, the microphone check, the window and then the
  // hot keys, with the CPU log last.
  expect_record(record,
                {
                    "[app] WebView2 setting from the environment ignored: WEBVIEW2_USER\uFFFD_DATA\\nFOLDER",
                    "thread library housekeeping",
                    "thread camera list check",
                    "thread content download",
                    "[app] started by the teacher (version 0.2.155)",
                    "[app] this PC: ",
                    "[app] Microsoft Visual C++ runtime (x64): ",
                    "[app] graphics chip: ",
                    "[app] camera registration waits for the webcam to open (at most 12 s)",
                    "thread registration fallback",
                    "[app] Start with Windows: entry removed to match the teacher's choice (done)",
                    "thread microphone check",
                    "[app] window: ",
                    "thread hot keys, after the main window",
                    "cpu-log",
                });
  // A teacher start leaves the entry removed, the camera registration pending and the main window
  // visible.
  EXPECT_FALSE(entry->enabled());
  EXPECT_TRUE(camera->registration_pending.load());
  EXPECT_TRUE(windows.windows.at("main").options.visible);
}

// The main window fails after the first five threads have started, so no hot-key or CPU log start
// follows. The start at sign-in registers at once.
TEST_F(SetupStep, AFailedMainWindowEndsTheStepWithItsErrorAfterTheEarlierThreads) {
  FakeWindowHost windows;
  windows.failing.insert("create main");
  Machine m;
  m.background = true;
  auto result = run(m, windows);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().text.empty());
  std::vector<std::string> threads;
  // Recorded entries that do not begin with "[" are thread starts.
  for (const auto& r : record)
    if (!r.starts_with("[")) threads.push_back(r);
  EXPECT_EQ(threads, (std::vector<std::string>{"thread library housekeeping", "thread camera list check",
                                               "thread content download", "thread registration at once",
                                               "thread microphone check"}));
  EXPECT_TRUE(has_line("[app] started by Windows at sign-in (hidden) (version 0.2.155)"));
}

// Registration waits only for a start by the teacher with the source registered, on builds 22000
// and 22631 but not 19045. Each case checks the pending flag, which registration thread started
// and the log line together.
TEST_F(SetupStep, RegistrationWaitsForTheWebcamOnlyForATeacherStartOnWindows11WithTheSourceRegistered) {
  struct Case {
    const char* name;
    Machine machine;
    bool deferred;
  };
  const Case cases[] = {
      {"teacher, Windows 11, source registered", {}, true},
      {"sign-in start", {.background = true}, false},
      {"Windows 10", {.build = "19045"}, false},
      {"first Windows 11 build", {.build = "22000"}, true},
      {"source not registered", {.camera_source = false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // log_lines_taken is kept between cases, so log lines from earlier runs are not taken again.
    record.clear();
    FakeWindowHost windows;
    ASSERT_TRUE(run(c.machine, windows).ok());
    EXPECT_EQ(camera->registration_pending.load(), c.deferred);
    EXPECT_EQ(has_line("thread registration fallback"), c.deferred);
    EXPECT_EQ(has_line("thread registration at once"), !c.deferred);
    EXPECT_EQ(has_line("[app] camera registration waits for the webcam to open (at most 12 s)"), c.deferred);
  }
}

// The entry is changed only when the program is under Program Files, to match startWithWindows
// being JSON true. A missing app.json or the text "true" counts as not wanted. A line is logged
// only when a change is made, and outside Program Files an existing entry stays.
TEST_F(SetupStep, StartWithWindowsFollowsTheSavedChoiceOnlyUnderProgramFiles) {
  struct Case {
    const char* name;
    Machine machine;
    std::optional<std::string> line;
    bool entry_after;
  };
  const std::string added = "[app] Start with Windows: entry added to match the teacher's choice (done)";
  const std::string removed = "[app] Start with Windows: entry removed to match the teacher's choice (done)";
  const Case cases[] = {
      {"wanted, missing", {.app_json = R"({"startWithWindows":true})"}, added, true},
      {"not wanted, present",
       {.app_json = R"({"startWithWindows":false})", .entry_present = true},
       removed,
       false},
      {"no app.json, present", {.entry_present = true}, removed, false},
      {"wanted, present",
       {.app_json = R"({"startWithWindows":true})", .entry_present = true},
       std::nullopt,
       true},
      {"a text is not true", {.app_json = R"({"startWithWindows":"true"})"}, std::nullopt, false},
      {"not under program files",
       {.app_json = R"({"startWithWindows":true})", .under_program_files = false},
       std::nullopt,
       false},
      {"not under program files, present",
       {.entry_present = true, .under_program_files = false},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record.clear();
    FakeWindowHost windows;
    ASSERT_TRUE(run(c.machine, windows).ok());
    std::vector<std::string> lines;
    for (const auto& r : record)
      if (r.starts_with("[app] Start with Windows")) lines.push_back(r);
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    EXPECT_EQ(entry->enabled(), c.entry_after);
  }
}

TEST_F(SetupStep, AnEntryThatCannotBeChangedIsLoggedAsFailed) {
  FakeWindowHost windows;
  Machine m;
  m.app_json = R"({"startWithWindows":true})";
  // The entry's folder is a file: the entry cannot be written.
  std::filesystem::create_directories(dir_.path());
  std::ofstream(dir_ / "autostart") << "a file";
  ASSERT_TRUE(run(m, windows).ok());
  EXPECT_TRUE(has_line("[app] Start with Windows: entry added to match the teacher's choice (failed)"));
  // The blocking file is removed afterwards.
  std::filesystem::remove(dir_ / "autostart");
}

// Surrounding spaces are trimmed from the registry's processor name, and a missing key gives
// "unknown processor".
TEST_F(SetupStep, ProcessorNameComesTrimmedFromTheRegistry) {
  ASSERT_TRUE(registry::set_string(kMachine, process::kProcessorKey, "ProcessorNameString",
                                   "  Intel(R) Core(TM) i5-1135G7 @ 2.40GHz   "));
  EXPECT_EQ(read_machine_facts(false, std::nullopt).processor, "Intel(R) Core(TM) i5-1135G7 @ 2.40GHz");
  ASSERT_TRUE(registry::delete_tree(kMachine, process::kProcessorKey));
  EXPECT_EQ(read_machine_facts(false, std::nullopt).processor, "unknown processor");
}

// Both paths are lower-cased in full, non-ASCII letters included, and compared as a plain text
// prefix. So a sibling "(x86)" folder counts as under, while "Programme" is not under "Programmé".
TEST(ProgramFiles, PrefixOfTheFullyLowerCasedPaths) {
  struct Case {
    const char* program;
    const char* program_files;
    bool under;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Brindlemoss Cam\\cam.exe", "C:\\Program Files", true},
      {"c:\\PROGRAM FILES\\Brindlemoss Cam\\cam.exe", "C:\\Program Files", true},
      // A plain text prefix: no separator needs to follow the folder's name.
      {"C:\\Program Files (x86)\\Brindlemoss Cam\\cam.exe", "C:\\Program Files", true},
      {"D:\\Tools\\cam.exe", "C:\\Program Files", false},
      // Letters beyond ASCII compare without case as well.
      {"C:\\PROGRAMMÉ\\ÜBER\\cam.exe", "c:\\programmé\\über", true},
      {"C:\\ΠΡΟΓΡΆΜΜΑΤΑ\\cam.exe", "C:\\προγράμματα", true},
      {"C:\\Programme\\cam.exe", "C:\\Programmé", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_under_program_files(c.program, c.program_files), c.under) << c.program;
}

}  // namespace
}  // namespace qvcam::app

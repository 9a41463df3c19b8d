#include "platform/process.h"
#include "platform/process_stats.h"

#include <signal.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/desktop_shell.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::process {
namespace {

using namespace std::chrono_literals;

Command shell(const std::string& script, std::vector<std::string> args = {}) {
  Command c{system_folder() / "sh", {"-c", script, "sh"}};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

TEST(Process, ExitCodes) {
  struct Case {
    const char* script;
    uint32_t code;
  };
  for (auto c : {Case{"exit 0", 0}, Case{"exit 1", 1}, Case{"exit 255", 255}, Case{"kill -9 $$", 128 + 9}}) {
    auto code = run(shell(c.script));
    ASSERT_TRUE(code.ok()) << c.script << ": " << code.error().text;
    EXPECT_EQ(*code, c.code) << c.script;
  }
}

TEST(Process, EachArgumentArrivesWhole) {
  testing::TempFolder dir;
  auto out = dir / "args";
  // The output file comes from the environment, which the child inherits.
  env::set("OUT", out.string());
  ASSERT_EQ(*run(shell("for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$OUT\"",
                       {"-SourceDll", "C:\\Program Files\\x.dll", "", "a\"b"})),
            0u);
  EXPECT_EQ(*files::read_all(out), "[-SourceDll][C:\\Program Files\\x.dll][][a\"b]");
  env::unset("OUT");
}

TEST(Process, ProgramsAreFoundByFullPathOnly) {
  testing::TempFolder dir;
  for (const auto& program : {std::filesystem::path("sh"), dir / "absent", dir.path()}) {
    auto child = start(Command{program, {}});
    ASSERT_FALSE(child.ok()) << program;
    EXPECT_EQ(child.error().text, kProgramNotFound);
  }
}

TEST(Process, WaitWithALimitReturnsNothingWhileTheProgramRuns) {
  testing::TempFolder dir;
  auto gate = dir / "gate";
  env::set("GATE", gate.string());
  auto child = start(shell("while [ ! -e \"$GATE\" ]; do sleep 0.01; done; exit 7"));
  env::unset("GATE");
  ASSERT_TRUE(child.ok());
  auto early = child->wait(20ms);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, std::nullopt);
  ASSERT_TRUE(files::write_file(gate, ""));
  auto done = child->wait(10'000ms);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, 7u);
  EXPECT_FALSE(child->wait().ok());
}

TEST(ProcessorClock, TheLargerFigureAboveTwoHundredMegahertzElseTwoGigahertz) {
  struct Case {
    double measured;
    std::optional<uint32_t> mhz;
    double rate;
  };
  for (const auto& c : std::vector<Case>{{2.9e9, 3000, 3e9},
                                         {3.4e9, 3000, 3.4e9},
                                         {1e8, std::nullopt, 2e9},
                                         {0, 150, 2e9},
                                         {std::nan(""), 2400, 2.4e9},
                                         {std::nan(""), std::nullopt, 2e9},
                                         {2e8, std::nullopt, 2e9}}) {
    EXPECT_EQ(choose_cycle_rate(c.measured, c.mhz), c.rate) << c.measured << " " << c.mhz.value_or(0);
  }
  // The counter runs during the spin; this machine's figure is at least the rule's floor.
  EXPECT_GT(processor_cycles_per_second(), 2e8);
}

TEST(ProcessorClock, TheFirstReadableMegahertzLineOfCpuinfo) {
  EXPECT_EQ(cpuinfo_mhz("processor\t: 0\ncpu MHz\t\t: 2893.202\ncpu MHz\t\t: 1200.000\n"), 2893u);
  EXPECT_EQ(cpuinfo_mhz("cpu MHz\t\t: garbled\ncpu MHz : 1999.6\n"), 2000u);
  for (const char* text :
       {"", "model name : x\n", "cpu MHz\n", "cpu MHz : -5\n", "cpu MHz : nan\n", "\xff\xfe"})
    EXPECT_FALSE(cpuinfo_mhz(text)) << text;
}

}  // namespace
}  // namespace qvcam::process

namespace qvcam {
namespace {

using namespace std::chrono_literals;

// Polls for a file another process writes; bounded, since that process is outside any clock.
std::string wait_for_file(const std::filesystem::path& file) {
  for (int i = 0; i < 1000; ++i) {
    auto text = files::read_all(file);
    if (text && text->ends_with("\n")) return *text;
    std::this_thread::sleep_for(10ms);
  }
  return "<never written>";
}

TEST(Process, CommandLineStartsWithTheProgram) {
  auto args = process::command_line();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(std::filesystem::path(args[0]).filename(), process::executable_path()->filename());
}

TEST(Process, MissingProgramIsAnError) {
  auto started = process::start_detached("/nonexistent/program", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ENOENT);
}

TEST(Process, WaitEndsWhenTheProcessEndsAndNotBefore) {
  auto started = process::start_detached("sleep", {"30"});
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_FALSE(process::wait_for_exit(*started, 50ms));
  ::kill(static_cast<pid_t>(*started), SIGTERM);
  EXPECT_TRUE(process::wait_for_exit(*started, 10s));
  EXPECT_TRUE(process::wait_for_exit(0, 10s));  // no process to wait for
}

// The desktop's opener receives the address as one argument; nothing in it reaches a shell.
TEST(DesktopShell, AddressReachesTheOpenerAsOneUntouchedArgument) {
  testing::TempFolder dir;
  auto record = dir / "args";
  auto opener = dir / "xdg-open";
  ASSERT_TRUE(files::write_file(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                                            record.string() + ".part'\necho >> '" + record.string() +
                                            ".part'\nmv '" + record.string() + ".part' '" + record.string() +
                                            "'\n"));
  ::chmod(opener.c_str(), 0755);
  auto old_path = env::get("PATH");
  env::set("PATH", dir.path().string() + ":/usr/bin:/bin");
  std::string url = "https://example.org/?q=$(touch " + (dir / "pwned").string() + ");echo `id` &x=1";
  auto opened = system_desktop_shell().open_url(url);
  env::set("PATH", old_path.value_or("/usr/bin:/bin"));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(wait_for_file(record), "[" + url + "]\n");
  EXPECT_FALSE(files::exists(dir / "pwned"));
}

}  // namespace
}  // namespace qvcam

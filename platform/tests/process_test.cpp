/*
 * Exercises the process layer by starting real children through sh scripts: exit codes, argument
 * passing, program lookup, limited waits, captured output, detached starts and the descriptors
 * each route hands a child. Paths reach a child through environment variables that this process
 * sets with env::set just before the start and unsets afterwards, so set must come before the
 * start. Pure rules are checked beside their live counterparts: choosing a processor cycle rate,
 * reading a megahertz figure from cpuinfo text, and deciding whether an id's current holder is the
 * one that left something behind.
 */
#include "platform/process.h"
#include "platform/process_stats.h"

#include <signal.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <thread>

#include "platform/desktop_shell.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/tests/live_process.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::process {
namespace {

using namespace std::chrono_literals;

// Passes "sh" as $0 so that the extra args become $1 onward. For example, shell("exit 1", {"x"})
// gives the args {"-c", "exit 1", "sh", "x"}.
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
  // "kill -9 $$" makes the shell kill itself with signal 9, which run reports as 128 + 9 = 137,
  // the shell's figure for a signalled end.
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
  // Each argument is printed in brackets, so an empty one shows as [] and an argument split at a
  // space or a quote would show as extra brackets.
  ASSERT_EQ(*run(shell("for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$OUT\"",
                       {"-SourceDll", "C:\\Program Files\\x.dll", "", "a\"b"})),
            0u);
  EXPECT_EQ(*files::read_all(out), "[-SourceDll][C:\\Program Files\\x.dll][][a\"b]");
  env::unset("OUT");
}

TEST(Process, ProgramsAreFoundByFullPathOnly) {
  testing::TempFolder dir;
  // A bare name, a path that does not exist and a folder are all refused with the same error, so
  // no PATH search is made.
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
  // The child loops until the gate file exists, so it is known to still be running until the test
  // writes it. GATE is unset right after the start, since the child took its environment at the
  // start.
  auto child = start(shell("while [ ! -e \"$GATE\" ]; do sleep 0.01; done; exit 7"));
  env::unset("GATE");
  ASSERT_TRUE(child.ok());
  // A limited wait on a running child succeeds with nullopt rather than failing.
  auto early = child->wait(20ms);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, std::nullopt);
  ASSERT_TRUE(files::write_file(gate, ""));
  auto done = child->wait(10'000ms);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, 7u);
  // Once the exit code has been returned, a further wait is an error.
  EXPECT_FALSE(child->wait().ok());
}

// What a child lists in /proc/self/fd ("ls -l" lines), as descriptor number and target.
std::map<int, std::string> listed_descriptors(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The descriptor number is the last space-separated field before " -> ". For example, "... 64
    // 3 -> /proc/1/fd" gives 3. Lines without an arrow, such as "total 0", are skipped above.
    auto name_start = line.rfind(' ', arrow - 1) + 1;
    fds[std::stoi(line.substr(name_start, arrow - name_start))] = line.substr(arrow + 4);
  }
  return fds;
}

// Every way of starting a program hands the child its standard streams and nothing else: not a
// file, socket or pipe this process holds open without close-on-exec, as libraries and the web
// engine leave theirs. A child that outlived the program would keep them open.
TEST(Process, AChildHoldsOnlyItsOwnDescriptors) {
  testing::TempFolder dir;
  // Open the way a library does: no close-on-exec, at a number well above the standard ones.
  auto marker = dir / "held-by-the-program";
  // Both the file and the socket pair are opened without close-on-exec, and dup2 gives a copy at
  // 77 with close-on-exec off. A route that leaks descriptors would show 77, this file or a socket
  // in the child's listing.
  int file = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_GE(::dup2(file, 77), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);

  auto listing = dir / "fds";
  // The script writes to "$0.part" and then renames it to "$0", so the reader never sees a
  // half-written listing. $0 is the listing path, passed right after the script.
  const std::string list = "ls -l /proc/self/fd > \"$0.part\" && mv \"$0.part\" \"$0\"";
  // Removes any earlier listing so a stale one from another route cannot pass. The "output" route
  // takes the listing from captured stdout, and detached routes are waited on for up to 60 s
  // before the file is read.
  auto listed_by = [&](const std::string& route) -> std::string {
    std::error_code ec;
    std::filesystem::remove(listing, ec);
    const std::vector<std::string> args{"-c", list, listing.string()};
    if (route == "output") {
      auto text = output(Command{"/usr/bin/ls", {"-l", "/proc/self/fd"}});
      return text ? *text : "failed: " + text.error().text;
    }
    if (route == "run") {
      auto code = run(Command{"/usr/bin/sh", args});
      if (!code || *code != 0) return "failed";
    } else {
      Detach how;
      // "own session, quiet" sets both flags, while "detached" sets neither.
      how.own_session = route == "own session" || route == "own session, quiet";
      how.quiet = route == "quiet" || route == "own session, quiet";
      // "in own session" goes through start_in_own_session with a full path. Every other detached
      // route uses start_detached with the bare name "sh".
      auto started = route == "in own session" ? start_in_own_session("/usr/bin/sh", args)
                                               : start_detached("sh", args, how);
      if (!started) return "failed: " + started.error().text;
      if (!wait_for_exit(*started, 60s)) return "still running";
    }
    auto text = files::read_all(listing);
    return text ? *text : "no listing";
  };

  for (const char* route : {"run", "output", "detached", "in own session", "quiet", "own session, quiet"}) {
    SCOPED_TRACE(route);
    auto fds = listed_descriptors(listed_by(route));
    // A listing without 0, 1 and 2 means the route failed, and the string returned says why.
    ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << "no listing";
    for (const auto& [fd, target] : fds) {
      if (fd <= 2) continue;
      // The one the lister opened itself to read its own list.
      EXPECT_TRUE(target.starts_with("/proc/")) << fd << " -> " << target;
    }
    // Only stdin and stderr are checked, because the script redirects stdout to the listing file.
    if (std::string_view(route).find("quiet") != std::string_view::npos) {
      EXPECT_EQ(fds[0], "/dev/null");
      EXPECT_EQ(fds[2], "/dev/null");
    }
  }
  ::close(sockets[0]);
  ::close(sockets[1]);
  ::close(77);
  ::close(file);
}

TEST(Process, OutputIsWhatTheProgramWrote) {
  auto text = output(shell("printf 'stopping\\n'; printf 'to the error stream' >&2; exit 3"));
  ASSERT_TRUE(text) << text.error().text;
  // An exit code of 3 does not fail output, and text written to stderr is left out of the result.
  EXPECT_EQ(*text, "stopping\n");
  EXPECT_FALSE(output(Command{"/nonexistent/program", {}}));
}

TEST(ProcessorClock, TheLargerFigureAboveTwoHundredMegahertzElseTwoGigahertz) {
  struct Case {
    double measured;
    std::optional<uint32_t> mhz;
    double rate;
  };
  // The larger of the measured rate and mhz * 1e6 is taken when it is above 2e8, otherwise 2e9.
  // For example, 2.9e9 against 3000 MHz gives 3e9, and 3.4e9 against 3000 MHz gives 3.4e9. NaN
  // counts as no measurement, so 2400 MHz gives 2.4e9. Exactly 2e8 still gives 2e9, so the floor
  // is strict.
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
  // Only the first line that parses counts: 2893.202 becomes 2893, and the 1200 line is ignored.
  EXPECT_EQ(cpuinfo_mhz("processor\t: 0\ncpu MHz\t\t: 2893.202\ncpu MHz\t\t: 1200.000\n"), 2893u);
  // An unreadable figure is skipped, and 1999.6 rounds to the nearest, 2000.
  EXPECT_EQ(cpuinfo_mhz("cpu MHz\t\t: garbled\ncpu MHz : 1999.6\n"), 2000u);
  for (const char* text :
       {"", "model name : x\n", "cpu MHz\n", "cpu MHz : -5\n", "cpu MHz : nan\n", "\xff\xfe"})
    EXPECT_FALSE(cpuinfo_mhz(text)) << text;
}

// Whether what a process left is its maker's still: ids come round again (after a restart
// soonest), so the id alone never says the maker runs.
TEST(LeftByEndedProcess, TheIdsHolderMustHaveStartedBeforeTheChangeAndRunThisProgram) {
  // Times are in nanoseconds, so kChange is 1000 s after the epoch and kMs is one millisecond.
  constexpr int64_t kChange = 1'000'000'000'000;
  constexpr int64_t kMs = 1'000'000;
  struct Case {
    const char* what;
    std::optional<RunningProcess> now;
    bool ended;
  };
  // A holder that started 5 ms after the change still counts as the maker, while one that started
  // 50 ms after counts as a reuse of the id. An unknown program (nullopt) is taken as possibly the
  // maker, so it reads as not ended.
  for (const auto& c : std::vector<Case>{
           {"no process has the id", std::nullopt, true},
           {"the maker, still running", RunningProcess{kChange - 5000 * kMs, true}, false},
           {"started after the change: the id given again", RunningProcess{kChange + 50 * kMs, true}, true},
           {"within a clock tick of the change", RunningProcess{kChange + 5 * kMs, true}, false},
           {"another program", RunningProcess{kChange - 5000 * kMs, false}, true},
           {"another account's, program unknown", RunningProcess{kChange - 5000 * kMs, std::nullopt}, false},
       })
    EXPECT_EQ(left_by_ended_process(c.now, kChange), c.ended) << c.what;
}

TEST(LeftByEndedProcess, WhatTheSystemTellsOfLiveAndEndedProcesses) {
  // Nanoseconds since the epoch, the same scale as started_ns.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto self = running_process(current_id());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->this_program, true);
  // Allows 20 ms of slack above the time read here.
  EXPECT_LE(self->started_ns, now + 20'000'000);
  EXPECT_FALSE(left_by_ended_process(current_id(), now));
  // This id's holder before this process: a work file of an earlier run under the same id.
  EXPECT_TRUE(left_by_ended_process(current_id(), self->started_ns - 1'000'000'000));

  auto copy = qvcam::testing::LiveProcess::copy_of_this_program();
  auto other = qvcam::testing::LiveProcess::another_program();
  EXPECT_EQ(running_process(copy.id())->this_program, true);
  EXPECT_EQ(running_process(other.id())->this_program, false);
  // A copy of this program that started before the given time counts as the maker, while another
  // program never does, whatever its start time.
  EXPECT_FALSE(left_by_ended_process(copy.id(), now + 1'000'000'000));
  EXPECT_TRUE(left_by_ended_process(other.id(), now + 1'000'000'000));
  const uint32_t gone = copy.id();
  // Once the copy has ended, its id has no holder, which reads as ended for any time.
  copy.end();
  EXPECT_FALSE(running_process(gone));
  EXPECT_TRUE(left_by_ended_process(gone, now));
}

}  // namespace
}  // namespace qvcam::process

namespace qvcam {
namespace {

using namespace std::chrono_literals;

// Polls for a file another process writes; bounded, since that process is outside any clock.
std::string wait_for_file(const std::filesystem::path& file) {
  // Polls at most 1000 times, 10 ms apart, for about 10 s. Only text ending in a newline counts,
  // since the writer adds the newline before renaming the file into place.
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
  // Only file names are compared, since args[0] may be relative.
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
  // The fake opener goes first on PATH. It records its arguments in brackets, adds a newline and
  // renames the .part file into place, so wait_for_file sees the record whole.
  ASSERT_TRUE(files::write_file(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                                            record.string() + ".part'\necho >> '" + record.string() +
                                            ".part'\nmv '" + record.string() + ".part' '" + record.string() +
                                            "'\n"));
  ::chmod(opener.c_str(), 0755);
  auto old_path = env::get("PATH");
  env::set("PATH", dir.path().string() + ":/usr/bin:/bin");
  // The address holds $(...), backticks, ';' and '&'. If any shell read it, "pwned" would be
  // created or the recorded text would differ.
  std::string url = "https://example.org/?q=$(touch " + (dir / "pwned").string() + ");echo `id` &x=1";
  auto opened = system_desktop_shell().open_url(url);
  // PATH is restored before the assertions, so a failing assertion cannot leave it changed.
  env::set("PATH", old_path.value_or("/usr/bin:/bin"));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(wait_for_file(record), "[" + url + "]\n");
  EXPECT_FALSE(files::exists(dir / "pwned"));
}

}  // namespace
}  // namespace qvcam

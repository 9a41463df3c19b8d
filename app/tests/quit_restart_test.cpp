/*
 * Tests quitting, restarting and the spike report against a fake window host that records its exit
 * calls instead of ending the process. The Quit fixture builds QuitParts whose camera and
 * microphone callbacks only record a step name, and it points the quit at the fixture clock so the
 * camera wait can be advanced by hand. Each test compares the recorded steps, the host's exit
 * calls and the log lines. Restart tests give RunningProgram a start callback that counts or
 * records the launch, except one test that starts the restart probe for real. The shared begun and
 * restarting flags link quits and restarts, so only the first end runs anything.
 */
#include "app/quit_restart.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/tests/fake_window_host.h"
#include "app/tests/shell_fixture.h"
#include "platform/process.h"

namespace qvcam::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindowHost;

class Quit : public testing::ShellTest {
 protected:
  // `build` is the system build number the quit checks: the tests show 22631 removing the camera
  // before stopping it, and 19045 only stopping it.
  QuitParts parts(uint32_t build) {
    QuitParts p;
    p.microphones_on = [this] { record("microphones on"); };
    // The first callback is the camera's remove step and the second its stop step; `camera` is
    // optional, and resetting it stands for having no camera thread.
    p.camera = CameraStopper{[this] { record("camera removed"); }, [this] { record("camera stopped"); }};
    p.windows_build = build;
    p.clock = &clock_;
    return p;
  }
  // Locked because in the never-answering test the quit runs on its own thread while the test body
  // reads the steps.
  void record(const std::string& step) {
    std::lock_guard g(mutex_);
    steps_.push_back(step);
  }
  // Returns a copy taken under the lock, so the caller compares a snapshot rather than a list
  // another thread may still be changing.
  std::vector<std::string> steps() {
    std::lock_guard g(mutex_);
    return steps_;
  }
  FakeWindowHost host_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// A successful quit answers null, and the fake host records an exit request with code 0 as
// "request 0"; only this build logs the removal line.
TEST_F(Quit, OnTheNewerSystemTheCameraIsRemovedThenStoppedThenTheProgramExits) {
  auto answer = quit_app(host_, parts(22631));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(steps(), (std::vector<std::string>{"microphones on", "camera removed", "camera stopped"}));
  EXPECT_EQ(host_.exits, std::vector<std::string>{"request 0"});
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"[app] Quit: removing Brindlemoss Cam from class apps' camera lists"});
}

// The microphones are still turned on first; only the remove step is skipped and the note about
// the older system is logged.
TEST_F(Quit, OnTheOlderSystemNothingIsRemoved) {
  quit_sequence(host_, parts(19045));
  EXPECT_EQ(steps(), (std::vector<std::string>{"microphones on", "camera stopped"}));
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"[app] Quit (Windows 10): class apps show \"Camera paused\""});
}

// With no camera, nothing about the camera is logged, and the undelivered request is followed by
// an immediate exit recorded as "now 0".
TEST_F(Quit, WithoutACameraThreadOnlyMicrophonesAndExit) {
  auto p = parts(22631);
  p.camera.reset();
  host_.deliver_exit = false;  // the exit request cannot be delivered: end at once
  quit_sequence(host_, p);
  EXPECT_EQ(steps(), std::vector<std::string>{"microphones on"});
  EXPECT_EQ(host_.exits, (std::vector<std::string>{"request 0", "now 0"}));
  EXPECT_TRUE(log_lines().empty());
}

// The remove callback blocks until the test opens the gate. The quit must give up by itself: it
// still waits at 9 s and ends at 10 s, logs the timeout and then still calls the stop step. Join
// could not return if remove ran on the quitting thread, so remove runs on another thread.
TEST_F(Quit, ACameraThreadThatNeverAnswersHoldsTheQuitOnlyForTheLimit) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared ownership keeps the gate alive for the remove call that is still blocked when the test
  // body leaves its scope.
  auto gate = std::make_shared<Gate>();
  auto p = parts(22631);
  p.camera->remove = [gate] {
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->open; });
  };
  std::thread quitting([&] { quit_sequence(host_, p); });
  // Waits until the quit is sleeping on the fake clock, so the advance cannot happen before the
  // wait has begun.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(9s);
  EXPECT_EQ(clock_.sleepers(), 1);  // still waiting for the camera thread
  // 9 s plus this second reaches the 10 s limit named in the timeout line.
  clock_.advance(1s);
  quitting.join();
  EXPECT_EQ(steps(), (std::vector<std::string>{"microphones on", "camera stopped"}));
  EXPECT_EQ(host_.exits, std::vector<std::string>{"request 0"});
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "[app] Quit: removing Brindlemoss Cam from class apps' camera lists",
                             "[app] Quit: the camera thread did not finish removing the camera within 10 s; "
                             "quitting anyway"}));
  {
    // Opening the gate lets the blocked remove call return, so that thread does not stay blocked
    // after the test.
    std::lock_guard g(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
}

// The first quit marks the end as begun. A second quit_app answers null and runs no step, and a
// later quit_sequence adds nothing: each step and the exit request appear once.
TEST_F(Quit, QuitAskedAgainBeforeTheProgramHasEndedRunsNothingAgain) {
  auto p = parts(22631);
  ASSERT_TRUE(quit_app(host_, p));
  // The tray's Quit clicked again, or the page's, while the window shell is still ending.
  auto again = quit_app(host_, p);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());
  quit_sequence(host_, p);
  EXPECT_EQ(steps(), (std::vector<std::string>{"microphones on", "camera removed", "camera stopped"}));
  EXPECT_EQ(host_.exits, std::vector<std::string>{"request 0"});
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"[app] Quit: removing Brindlemoss Cam from class apps' camera lists"});
}

// restart_arguments drops the first item and removes every "--wait-for-pid", with its value when
// one follows, even a trailing one without a value. It then appends the pair with the given id.
// The match is case sensitive, so "--Wait-For-Pid 1" stays. For example
// {"cam","--wait-for-pid","1","--background"} with 77 gives
// {"--background","--wait-for-pid","77"}, and an empty line still gets the pair.
TEST(RestartArguments, EarlierWaitPairsAreDroppedAndTheNewPairComesLast) {
  struct Case {
    std::vector<std::string> command_line;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"cam"}, {"--wait-for-pid", "77"}},
      {{"cam", "--background", "--wait-for-pid", "4242"}, {"--background", "--wait-for-pid", "77"}},
      {{"cam", "--wait-for-pid", "1", "--background"}, {"--background", "--wait-for-pid", "77"}},
      {{"cam", "--background", "--wait-for-pid"}, {"--background", "--wait-for-pid", "77"}},
      {{"cam", "--wait-for-pid", "1", "--wait-for-pid", "2"}, {"--wait-for-pid", "77"}},
      {{"cam", "--Wait-For-Pid", "1"}, {"--Wait-For-Pid", "1", "--wait-for-pid", "77"}},
      {{}, {"--wait-for-pid", "77"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_arguments(c.command_line, 77), c.expected);
}

// A restart that starts no copy says why and keeps the program: ending it would leave none.
TEST(Restart, StartsTheCopyThenExitsButKeepsRunningAndSaysWhyWhenItCannot) {
  // One case per outcome: a start that succeeds, a start that fails, and a program whose own file
  // is unknown.
  struct Case {
    bool has_executable;
    bool start_fails;
    size_t starts;
    std::vector<std::string> exits;
    std::string error;  // empty: answers null
  };
  for (const Case& c : {Case{true, false, 1, {"request 0"}, ""},
                        Case{true, true, 1, {}, std::string(kRestartFailed) + "cannot start."},
                        Case{false, false, 0, {}, std::string(kRestartFailed) + "its program file cannot be found."}}) {
    FakeWindowHost host;
    std::vector<std::string> started;
    // The fields are the optional program file, the current command line, the program's own id (9,
    // which becomes the wait pair's value) and the start callback.
    RunningProgram program{std::nullopt, {"/opt/cam/cam", "--background"}, 9, nullptr};
    if (c.has_executable) program.executable = "/opt/cam/cam";
    // Records the whole command line the restart would launch, so the test can check the arguments
    // it built.
    program.start = [&](const std::string& exe, const std::vector<std::string>& args) -> Result<uint32_t> {
      std::string line = exe;
      for (const auto& a : args) line += " " + a;
      started.push_back(line);
      // The refusal is kRestartFailed followed by this text and a period, and no exit is
      // requested.
      if (c.start_fails) return Error{"cannot start", 2};
      return 100u;
    };
    // Without a program file the start callback is never called and the host is asked for nothing.
    auto answer = restart_app(host, program);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_TRUE(answer->is_null());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text, c.error);
    }
    EXPECT_EQ(started.size(), c.starts);
    if (!started.empty()) {
      EXPECT_EQ(started[0], "/opt/cam/cam --background --wait-for-pid 9");
    }
    EXPECT_EQ(host.exits, c.exits);
  }
}

// Once the program has begun to end, however it ends, a restart starts no copy and says so; a
// quit after a restart that started one runs nothing more, and a restart that started none gives
// the end back to a later quit.
TEST_F(Quit, ARestartOnceTheEndHasBegunStartsNothingAndIsRefused) {
  // Three ways the end can begin before the restart: the begun flag set, an exit already requested
  // on the host alone, or a full quit. In each, the restart answers kRestartWhileEnding, starts
  // nothing and adds no exit call.
  struct Case {
    const char* name;
    std::function<void(FakeWindowHost&, QuitParts&)> before;
  };
  for (const Case& c : {Case{"during a quit", [](FakeWindowHost&, QuitParts& p) { p.begun->store(true); }},
                        Case{"after the session's end asked to exit",
                             [](FakeWindowHost& h, QuitParts&) { (void)h.request_exit(0); }},
                        Case{"after a quit", [](FakeWindowHost& h, QuitParts& p) { quit_sequence(h, p); }}}) {
    FakeWindowHost host;
    QuitParts p = parts(22631);
    c.before(host, p);
    // Copied before the restart so the check below shows the restart added no exit call.
    const auto exits = host.exits;
    size_t starts = 0;
    RunningProgram program{"/opt/cam/cam", {"/opt/cam/cam"}, 9,
                           [&](const std::string&, const std::vector<std::string>&) -> Result<uint32_t> {
                             ++starts;
                             return 100u;
                           }};
    auto answer = restart_app(host, program, p.begun);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().text, kRestartWhileEnding) << c.name;
    EXPECT_EQ(starts, 0u) << c.name;
    EXPECT_EQ(host.exits, exits) << c.name;
  }

  // Passing both flags: a successful restart owns the end, so a repeat starts no second copy and a
  // later quit runs no step. A failed start gives the end back, so the later quit runs all three
  // steps.
  for (bool start_fails : {false, true}) {
    FakeWindowHost host;
    size_t starts = 0;
    QuitParts p = parts(22631);
    // The fixture's step list is shared by both passes of the loop, so it is emptied for each one.
    steps_.clear();
    RunningProgram program{"/opt/cam/cam", {"/opt/cam/cam"}, 9,
                           [&](const std::string&, const std::vector<std::string>&) -> Result<uint32_t> {
                             ++starts;
                             if (start_fails) return Error{"cannot start", 2};
                             return 100u;
                           }};
    EXPECT_EQ(restart_app(host, program, p.begun, p.restarting).ok(), !start_fails);
    // Restart clicked twice: the second is the first, and starts no second copy.
    auto again = restart_app(host, program, p.begun, p.restarting);
    if (start_fails) {
      EXPECT_FALSE(again.ok());
    } else {
      EXPECT_TRUE(again.ok()) << again.error().text;
      EXPECT_EQ(starts, 1u);
      EXPECT_EQ(host.exits, std::vector<std::string>{"request 0"});
    }
    quit_sequence(host, p);
    if (start_fails) {
      EXPECT_EQ(steps(), (std::vector<std::string>{"microphones on", "camera removed", "camera stopped"}));
      EXPECT_EQ(host.exits, std::vector<std::string>{"request 0"});
    } else {
      EXPECT_TRUE(steps().empty());
      EXPECT_EQ(host.exits, std::vector<std::string>{"request 0"});
    }
  }
}

// A real restart: the probe program plays the old copy (it restarts itself, then ends once the
// new copy is waiting) and the new copy (it waits for the old one and writes when that ended).
TEST(Restart, TheNewProcessWaitsForTheOldOneToEnd) {
  qvcam::testing::TempFolder dir;
  auto record = dir / "record";
  // The record variable is saved and restored afterwards. The role variable is set only while the
  // old copy starts, which it inherits.
  auto saved_record = env::get("QVCAM_PROBE_RECORD");
  env::set("QVCAM_PROBE_RECORD", record.string());
  env::set("QVCAM_PROBE_ROLE", "old");
  // The restart must replace this "--wait-for-pid 4242" with the old copy's own id, as the
  // expected record shows.
  auto old = process::start_detached(RESTART_PROBE, {"--background", "--wait-for-pid", "4242"});
  env::unset("QVCAM_PROBE_ROLE");
  if (saved_record)
    env::set("QVCAM_PROBE_RECORD", *saved_record);
  else
    env::unset("QVCAM_PROBE_RECORD");
  ASSERT_TRUE(old) << old.error().text;
  // Waits at most 30 s for the old copy to end.
  ASSERT_TRUE(process::wait_for_exit(*old, 30s));

  // The new copy runs on after the old one; it is nobody's child here, so watch its record.
  std::string text;
  // Polls every 10 ms, at most 3000 times (about 30 s), until the new copy writes that the old one
  // ended.
  for (int i = 0; i < 3000 && text.find("ended") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = testing::read_file(record);
  }
  // The old copy's id appears in the new copy's arguments and in its waiting and ended lines.
  auto pid = std::to_string(*old);
  EXPECT_EQ(text,
            "old: restarting\n"
            "new: args --background --wait-for-pid " +
                pid +
                "\n"
                "new: waiting for " +
                pid +
                "\n"
                "old: exit requested, ending\n"
                "new: " +
                pid + " ended\n");
}

TEST(SpikeReport, PrintsOneLineWithTheThreeCountsThenExits) {
  // The three counts are printed in order, as native_frames, unsent_frames and bad_frames.
  EXPECT_EQ(spike_line("abc", {600, 0, 2}), "SPIKE abc native_frames=600 unsent_frames=0 bad_frames=2");
  FakeWindowHost host;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // The report writes the line and a newline to the given stream and then requests exit 0.
  auto answer = spike_report(host, "fps=30 ok", {1, 2, 3}, out);
  ASSERT_TRUE(answer);
  // The write left the position at the end of the file, so it is rewound before reading.
  std::rewind(out);
  char buffer[200] = {};
  // Reads at most 199 bytes, one less than the buffer.
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buffer, n), "SPIKE fps=30 ok native_frames=1 unsent_frames=2 bad_frames=3\n");
  EXPECT_EQ(host.exits, std::vector<std::string>{"request 0"});
}

}  // namespace
}  // namespace qvcam::app

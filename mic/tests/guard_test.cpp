/*
 * Tests of the guard mode, the start-up restore and the sign-in mode. The guard mode waits for a
 * muting instance's process to end and then switches that instance's noted microphones back on.
 * Each fixture test sets up a note, a sign-in entry and muted microphones on the test sound
 * server. It then runs the code under run_on_clock, so the code's sleeps pass in fake time.
 * Results are read from the server, the note file, the entry file, the logged "[mic]" lines and
 * the recorded notification titles.
 */
#include "mic/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mic/switching.h"
#include "mic/tests/mic_fixture.h"

namespace qvcam::mic {
namespace {

using testing::kOwnPid;
using testing::kProgram;
using namespace std::chrono_literals;

// Process identifier of the pretend muting instance; the guard tests pass it to mic_guard_main as
// the text "5151".
constexpr uint32_t kCrashed = 5151;

// The table pins the argument rules: digits with at most one leading plus, no spaces and a value
// that fits 32 bits, so 4294967295 reads but 4294967296 gives nullopt.
TEST(MicGuardArgument, OnlyAnUnsigned32BitNumberWithOnePlus) {
  struct Case {
    const char* text;
    std::optional<uint32_t> pid;
  };
  for (auto c : {Case{"42", 42u}, Case{"+42", 42u}, Case{"4294967295", 4294967295u},
                 Case{"-42", std::nullopt}, Case{"42x", std::nullopt}, Case{"", std::nullopt},
                 Case{"+", std::nullopt}, Case{"++42", std::nullopt}, Case{" 42", std::nullopt},
                 Case{"4294967296", std::nullopt}, Case{"99999999999999999999", std::nullopt}})
    EXPECT_EQ(parse_guard_pid(c.text), c.pid) << '"' << c.text << '"';
}

// Adds to the shared fixture a muting instance that can be made to end on demand.
class MicGuard : public testing::MicTest {
 protected:
  // The muting instance: process kCrashed with its note, both microphones muted.
  void muted_by_crashed_instance() {
    // While kCrashed is listed in running_, its note belongs to a living instance; crash() is what
    // makes it a dead one.
    running_[kCrashed] = kProgram;
    ASSERT_TRUE(write_mic_note(note_of(kCrashed, {kDesk, kHeadset})).ok());
    set_sign_in_entry(true);
    server_->set_muted("desk", true);
    server_->set_muted("headset", true);
  }
  // Both steps are needed: erasing the pid makes the note stale, and setting ended_ is what every
  // FakeWatch handed to the guard reports.
  void crash() {
    running_.erase(kCrashed);
    ended_ = true;
  }
  // The reason text the guard is expected to put in parentheses in its log lines.
  const std::string why_ = "guard: Brindlemoss Cam closed while the microphone was muted";
};

TEST_F(MicGuard, AfterACrashSwitchesOnRemovesNoteAndEntryAndShowsTheBalloon) {
  muted_by_crashed_instance();
  // The crash comes 50 ms of real time later on its own thread, so the guard is already waiting on
  // its process watch when it happens.
  std::thread later([this] {
    std::this_thread::sleep_for(50ms);
    crash();
  });
  run_on_clock([] { mic_guard_main("5151"); });
  later.join();
  EXPECT_FALSE(server_->muted("desk"));
  EXPECT_FALSE(server_->muted("headset"));
  EXPECT_FALSE(read_mic_note());
  EXPECT_FALSE(entry_exists());
  // The first line reports the read-back of both microphones; the second is the logged text of the
  // balloon.
  EXPECT_EQ(mic_lines(),
            (std::vector<std::string>{"microphone on again (" + why_ +
                                          R"(): "Desk microphone", "Headset" (Windows reads it back as on))",
                                      "notification: Brindlemoss Cam closed. Your microphone is on again."}));
  EXPECT_EQ(notifications_, std::vector<std::string>{"Microphone on again"});
}

TEST_F(MicGuard, EndsSilentlyWhenTheNoteGoesOrNeverNamedItsProcess) {
  muted_by_crashed_instance();
  std::thread quit([this] {
    std::this_thread::sleep_for(50ms);
    // With the note gone before the process ends, the guard finds nothing to switch on, and the
    // test expects no log line and no notification.
    remove_mic_note();  // the instance switched on and quit normally
    crash();
  });
  run_on_clock([] { mic_guard_main("5151"); });
  quit.join();
  mic_guard_main("+77");  // a note that names another process
  // A leading minus fails parse_guard_pid, so this call ends without reading anything.
  mic_guard_main("-5151");
  EXPECT_TRUE(mic_lines().empty());
  EXPECT_TRUE(notifications_.empty());
}

// Known fault mended: an unplugged microphone stays muted in the note with `pid` 0, so the
// balloon must not claim that the microphone is on again.
TEST_F(MicGuard, UnpluggedMicrophoneLeavesTheNoteForLaterAndSaysItMayStillBeMuted) {
  muted_by_crashed_instance();
  // Unplugged before the crash, so the guard can switch on only the desk, and the headset is left
  // in the note.
  server_->unplug("headset");
  crash();
  run_on_clock([] { mic_guard_main("5151"); });
  EXPECT_FALSE(server_->muted("desk"));
  auto note = read_mic_note();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->pid, 0u);
  EXPECT_EQ(note->mics, std::vector<Mic>{kHeadset});
  EXPECT_TRUE(entry_exists());
  EXPECT_EQ(notifications_, std::vector<std::string>{"Microphone may still be muted"});

  // The next start restores it once it is plugged in again; the server kept it muted.
  server_->plug("headset", "Headset");
  ASSERT_TRUE(server_->muted("headset"));
  RestoreOutcome outcome{};
  // The start-up restore needs the fake clock too, because it may sleep while it waits for a
  // microphone.
  run_on_clock([&] { outcome = restore_mics("start"); });
  EXPECT_EQ(outcome, RestoreOutcome::BackOn);
  EXPECT_FALSE(server_->muted("headset"));
  EXPECT_FALSE(read_mic_note());
}

TEST_F(MicGuard, RetriesEveryTwoSecondsAndGivesUpAfter30) {
  muted_by_crashed_instance();
  crash();
  // The third fault hook makes the server refuse mute changes for the headset, so every attempt of
  // the guard leaves it muted.
  audio::ScopedEndpointFaults refuse(
      {nullptr, nullptr, [](const std::string& id) { return id == "headset"; }, nullptr});
  const MonoTime start = clock_.now();
  // A 250 ms step measures the 30 s limit finely; with 2 s retries and a sleep that may end a step
  // late, the wait lands between 30 and 32 s.
  run_on_clock([] { mic_guard_main("5151"); }, 250ms);
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start).count();
  EXPECT_GE(waited, 30);
  EXPECT_LE(waited, 32);
  auto lines = mic_lines();
  ASSERT_GE(lines.size(), 3u);
  // The second logged line announces the retry loop, with the interval in its text.
  EXPECT_EQ(lines[1], "(" + why_ + R"(): still muted or not there: "Headset": trying again every 2 s)");
  // The fake clock moves in steps, so the last sleep may end a step late.
  EXPECT_THAT(
      lines.back(),
      ::testing::MatchesRegex(
          R"(\(guard: .*\): gave up after 3[0-2] s \(still muted or not there: "Headset"\): the note and the sign-in entry stay for the next sign-in or start)"));
  // Giving up leaves only the refused headset in the note, keeps the entry for a later restore and
  // shows no balloon.
  EXPECT_EQ(read_mic_note()->mics, std::vector<Mic>{kHeadset});
  EXPECT_TRUE(entry_exists());
  EXPECT_TRUE(notifications_.empty());
}

// A note with keep set is switched on by the guard, but the note stays with keep still true, and
// no balloon is shown.
TEST_F(MicGuard, GuardOfANoteKeptAtClosingSwitchesOnAndKeepsIt) {
  running_[kCrashed] = kProgram;
  auto note = note_of(kCrashed, {kDesk});
  note.keep = true;
  ASSERT_TRUE(write_mic_note(note).ok());
  server_->set_muted("desk", true);
  crash();
  run_on_clock([] { mic_guard_main("5151"); });
  EXPECT_FALSE(server_->muted("desk"));
  ASSERT_TRUE(read_mic_note());
  EXPECT_TRUE(read_mic_note()->keep);
  EXPECT_TRUE(notifications_.empty());
}

// A note is restored when its writer is gone, or when its boot value is from an earlier start.
// Here now - 3600 is far outside the 119 s window, so even a running or own pid counts as old. A
// note is left alone when its writer runs in this start or is this process.
TEST_F(MicGuard, RestoreOutcomes) {
  const uint64_t now = boot_value_now();
  struct Case {
    const char* name;
    Note note;
    bool writer_running;
    bool unplug_desk;
    RestoreOutcome outcome;
    bool desk_on;
  };
  const Case cases[] = {
      {"a crashed run's note",
       {kCrashed, kProgram, {kDesk}, now, false},
       false,
       false,
       RestoreOutcome::BackOn,
       true},
      {"a running instance's note",
       {kCrashed, kProgram, {kDesk}, now, false},
       true,
       false,
       RestoreOutcome::Nothing,
       false},
      {"this process's own note",
       {kOwnPid, kProgram, {kDesk}, now, false},
       false,
       false,
       RestoreOutcome::Nothing,
       false},
      {"this identifier before a restart",
       {kOwnPid, kProgram, {kDesk}, now - 3600, false},
       false,
       false,
       RestoreOutcome::BackOn,
       true},
      {"a running identifier before a restart",
       {kCrashed, kProgram, {kDesk}, now - 3600, false},
       true,
       false,
       RestoreOutcome::BackOn,
       true},
      {"the microphone is not there",
       {kCrashed, kProgram, {kDesk}, now, false},
       false,
       true,
       RestoreOutcome::NotThere,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new folder, new microphones and a new machine, so no note or mute
    // carries over from the case before.
    fresh();
    if (c.writer_running) running_[c.note.pid] = kProgram;
    server_->set_muted("desk", true);
    ASSERT_TRUE(write_mic_note(c.note).ok());
    if (c.unplug_desk) server_->unplug("desk");
    RestoreOutcome outcome{};
    const MonoTime start = clock_.now();
    run_on_clock([&] { outcome = restore_mics("start"); });
    EXPECT_EQ(outcome, c.outcome);
    if (!c.unplug_desk) {
      EXPECT_EQ(!server_->muted("desk"), c.desk_on);
    }
    // A NotThere restore first waits for the microphone, about ten seconds of fake time, and then
    // keeps the note.
    if (c.outcome == RestoreOutcome::NotThere) {
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start).count();
      EXPECT_GE(waited, 10);
      EXPECT_LE(waited, 13);
      EXPECT_EQ(read_mic_note()->mics, std::vector<Mic>{kDesk});
    }
  }
}

// The restore first sees the stale note, then blocks on mic_lock while a mute rewrites the note as
// this process's own. The outcome must come from the note as re-read under the lock, or the
// switch-on would remove the mute's note.
TEST_F(MicGuard, StartUpRestoreReadsTheNoteAgainUnderTheLockSoAMuteMeanwhileKeepsItsNote) {
  // An earlier run's note: its process is gone and the desk microphone stayed muted.
  ASSERT_TRUE(write_mic_note(note_of(kCrashed, {kDesk})).ok());
  server_->set_muted("desk", true);
  RestoreOutcome outcome{};
  std::thread restore;
  {
    std::lock_guard mute(mic_lock());  // the teacher's mute is under way
    restore = std::thread([&] { outcome = restore_mics("start"); });
    std::this_thread::sleep_for(100ms);  // the restore has looked at the note and waits for the lock
    // The mute carries the earlier run's microphone into this process's own note.
    EXPECT_TRUE(write_mic_note(note_of(kOwnPid, {kHeadset, kDesk})).ok());
    server_->set_muted("headset", true);
  }
  restore.join();
  // The re-read note names kOwnPid in this start, so the restore does nothing, and both
  // microphones stay muted for the teacher's own switch-on.
  EXPECT_EQ(outcome, RestoreOutcome::Nothing);
  auto note = read_mic_note();
  ASSERT_TRUE(note) << "the mute's note was removed by a switch-on of the old note";
  EXPECT_EQ(note->pid, kOwnPid);
  EXPECT_EQ(note->mics, (std::vector<Mic>{kHeadset, kDesk}));
  EXPECT_TRUE(server_->muted("headset"));
  EXPECT_TRUE(server_->muted("desk"));  // it comes back on with the teacher's switch-on
}

TEST_F(MicGuard, SignInModeDeletesItsEntryFirstAndTellsWhyItDidNothing) {
  set_sign_in_entry(true);
  // With no note, the sign-in mode still removes its entry and logs why it did nothing.
  mic_sign_in_main();
  EXPECT_FALSE(entry_exists());
  EXPECT_EQ(mic_lines().back(), "sign-in safety entry: nothing to do (no microphone was left muted)");

  // A note whose writer is listed as running is left alone, so the desk stays muted.
  running_[kCrashed] = kProgram;
  ASSERT_TRUE(write_mic_note(note_of(kCrashed, {kDesk})).ok());
  server_->set_muted("desk", true);
  mic_sign_in_main();
  EXPECT_EQ(mic_lines().back(),
            "sign-in safety entry: Brindlemoss Cam is running and frozen: it switches the microphone on when "
            "you go live");
  EXPECT_TRUE(server_->muted("desk"));

  // Clearing running_ makes the note stale, so the third run switches the desk on and shows the
  // balloon.
  running_.clear();
  run_on_clock([] { mic_sign_in_main(); });
  EXPECT_FALSE(server_->muted("desk"));
  EXPECT_EQ(notifications_, std::vector<std::string>{"Microphone on again"});
}

TEST_F(MicGuard, BalloonWaitsOnlyWhileANotificationShows) {
  // With a notification that shows, notify_balloon waits about ten seconds of fake time before it
  // returns.
  const MonoTime start = clock_.now();
  run_on_clock(
      [] { notify_balloon("Microphone on again", "Brindlemoss Cam closed. Your microphone is on again."); });
  auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start);
  EXPECT_GE(shown.count(), 10000);
  EXPECT_LE(shown.count(), 11000);  // the fake clock moves in steps
  // A notification hook that returns false makes notify_balloon return at once, with no fake time
  // passing, and log the message text instead.
  mic_system().desktop_notification = [](const std::string&, const std::string&) { return false; };
  const MonoTime again = clock_.now();
  notify_balloon("t", "x");
  EXPECT_EQ(clock_.now(), again);
  EXPECT_EQ(mic_lines().back(), "notification: x");
}

}  // namespace
}  // namespace qvcam::mic

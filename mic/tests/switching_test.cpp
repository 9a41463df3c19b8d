/*
 * Tests of the mute, the unmute, the exit switch-on, the switch-on of the others and the command
 * wrappers, all run against the fixture's sound server. Table cases each call fresh() and set up a
 * starting point. Each then runs one job with endpoint faults that ScopedEndpointFaults holds for
 * that call only. Each compares the answered state JSON, the note's ids, the sign-in entry, the
 * newly logged lines and what the server reads as muted.
 */
#include "mic/switching.h"

#include <gtest/gtest.h>

#include "mic/commands.h"
#include "mic/tests/mic_fixture.h"

namespace qvcam::mic {
namespace {

using testing::kOwnPid;
using Json = nlohmann::ordered_json;

// Microphone ids in order, so a note's order can be compared too.
std::vector<std::string> ids(const std::vector<Mic>& mics) {
  std::vector<std::string> out;
  for (const auto& m : mics) out.push_back(m.id);
  return out;
}

class MicSwitching : public testing::MicTest {};

// The teacher's mute from one starting point: what it answers, what note and entry it leaves,
// what it logs and what the sound server reads afterwards.
TEST_F(MicSwitching, MuteScenarios) {
  struct Case {
    const char* name;
    std::function<void(MicSwitching&)> before;
    audio::EndpointFaults faults;
    std::optional<std::string> error;
    std::vector<std::string> note;  // ids in the note afterwards; empty: no note
    bool entry;
    std::vector<std::string> lines;
    std::vector<std::string> muted_after;  // read afterwards, unless the microphones are gone
    std::string state;                     // the answered state, when there is one
    bool guard;                            // the guard was started
  };
  const std::string muted_both =
      R"(muted (Mute button): "Desk microphone", "Headset" (in Windows, for every app; read back); safety: note, guard, sign-in entry)";
  // Builds a predicate that is true for the given ids; in the third fault slot, it makes the
  // server refuse mute changes for those ids.
  auto refuse = [](std::set<std::string> which) {
    return [which](const std::string& id) { return which.count(id) != 0; };
  };
  const Case cases[] = {
      {"both on",
       nullptr,
       {},
       std::nullopt,
       {"desk", "headset"},
       true,
       {muted_both},
       {"desk", "headset"},
       R"({"muted":true,"mics":[{"id":"desk","name":"Desk microphone"},{"id":"headset","name":"Headset"}],"available":2,"others":[]})",
       true},
      {"headset muted by another program",
       [](MicSwitching& t) { t.server_->set_muted("headset", true); },
       {},
       std::nullopt,
       {"desk"},
       true,
       {R"(muted (Mute button): "Desk microphone" (in Windows, for every app; read back); safety: note, guard, sign-in entry)"},
       {"desk", "headset"},
       R"({"muted":true,"mics":[{"id":"desk","name":"Desk microphone"}],"available":2,"others":[{"id":"headset","name":"Headset"}]})",
       true},
      {"the server mutes only one",
       nullptr,
       {nullptr, nullptr, refuse({"headset"}), nullptr},
       std::nullopt,
       {"desk"},
       true,
       {R"(muted (Mute button): "Desk microphone" (in Windows, for every app; read back); safety: note, guard, sign-in entry)"},
       {"desk"},
       R"({"muted":true,"mics":[{"id":"desk","name":"Desk microphone"}],"available":2,"others":[]})",
       true},
      {"the server mutes none",
       nullptr,
       {nullptr, nullptr, refuse({"desk", "headset"}), nullptr},
       "Windows did not mute the microphone",
       {},
       false,
       {R"(mute (Mute button): Windows did not mute "Desk microphone", "Headset" (read back))"},
       {},
       "",
       true},
      {"every microphone already muted",
       [](MicSwitching& t) {
         // With both microphones already muted, the mute finds nothing to do: it writes no note
         // and starts no guard, and it lists both as others.
         t.server_->set_muted("desk", true);
         t.server_->set_muted("headset", true);
       },
       {},
       std::nullopt,
       {},
       false,
       {"mute (Mute button): no microphone switched on, nothing to mute"},
       {"desk", "headset"},
       R"({"muted":false,"mics":[],"available":2,"others":[{"id":"desk","name":"Desk microphone"},{"id":"headset","name":"Headset"}]})",
       false},
      {"a crashed run left the desk muted",
       [](MicSwitching& t) {
         // A stale note from pid 999, which is not running, left the desk muted. The mute mutes
         // the headset and then carries the desk into its own note after it.
         t.server_->set_muted("desk", true);
         ASSERT_TRUE(write_mic_note(t.note_of(999, {kDesk, kHeadset})).ok());
       },
       {},
       std::nullopt,
       {"headset", "desk"},
       true,
       {R"(muted (Mute button): "Headset" (in Windows, for every app; read back); safety: note, guard, sign-in entry)",
        R"(still muted from before (Mute button): "Desk microphone" (a restart left it muted): it comes back on with the rest)"},
       {"desk", "headset"},
       R"({"muted":true,"mics":[{"id":"headset","name":"Headset"},{"id":"desk","name":"Desk microphone"}],"available":2,"others":[]})",
       true},
      {"a device gone before the read-back",
       nullptr,
       {nullptr, nullptr, nullptr,
        [](const std::vector<std::string>&, bool) {
          // The fourth fault hook runs before the read-back and unloads the server's microphones,
          // so no microphone reads as muted and the mute fails. In this case, muted_after {"gone"}
          // skips the server check.
          qvcam::testing::SoundServer::run("pactl unload-module module-null-source >/dev/null 2>&1");
        }},
       "Windows did not mute the microphone",
       {},
       false,
       {R"(mute (Mute button): Windows did not mute "Desk microphone", "Headset" (read back))"},
       {"gone"},
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.before) c.before(*this);
    // Cleared after the case's set-up, so only a launch by the job itself counts.
    guard_launches_.clear();
    // Taken before the job, to compare with what launch_guard saw; the guard is launched before
    // anything is muted.
    const auto muted_before = muted_now();
    auto state = [&] {
      // The faults live only for the mute call, so the checks after it read the server untouched.
      audio::ScopedEndpointFaults faults(c.faults);
      return mic_mute_job("Mute button", true);
    }();
    if (c.error) {
      ASSERT_FALSE(state.ok());
      EXPECT_EQ(state.error().text, *c.error);
    } else {
      ASSERT_TRUE(state.ok()) << state.error().text;
      EXPECT_EQ(state_json(*state).dump(), c.state);
    }
    auto note = read_mic_note();
    EXPECT_EQ(note ? ids(note->mics) : std::vector<std::string>{}, c.note);
    EXPECT_EQ(entry_exists(), c.entry);
    EXPECT_EQ(mic_lines(), c.lines);
    std::vector<std::string> muted;
    // The server is not read when its microphones were unloaded by the case.
    const bool gone = c.muted_after == std::vector<std::string>{"gone"};
    if (!gone)
      for (const char* id : {"desk", "headset"})
        if (server_->muted(id)) muted.push_back(id);
    if (!gone) {
      EXPECT_EQ(muted, c.muted_after);
    }
    // The guard is launched even when the server then mutes nothing, and it sees the note already
    // written.
    if (c.guard) {
      ASSERT_EQ(guard_launches_, std::vector<uint32_t>{kOwnPid});
      ASSERT_TRUE(note_at_launch_) << "the note comes before the guard and the mute";
      EXPECT_EQ(muted_at_launch_, muted_before) << "nothing is muted before the note is written";
    } else {
      EXPECT_TRUE(guard_launches_.empty());
    }
  }
}

TEST_F(MicSwitching, MuteWhileMutedChangesAndLogsNothing) {
  ASSERT_TRUE(mic_mute_job("Mute button", true).ok());
  auto lines = mic_lines();
  // A second mute while the first holds must log nothing and must not start a second guard.
  auto again = mic_mute_job("mini bar", true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(mic_lines(), lines);
  EXPECT_EQ(guard_launches_.size(), 1u);
}

// While the program's mute is in force, a noted microphone switched on outside the program (a
// mute key, the sound settings) is heard by the class: the state shows it on, the noted microphone
// still muted not among the others (the page counts those as muted), and Mute mutes it again,
// carrying on what the mute still holds and keeping the guard it has.
TEST_F(MicSwitching, ANotedMicrophoneSwitchedOnElsewhereShowsOnUntilMuteMutesItAgain) {
  const std::string desk = R"({"id":"desk","name":"Desk microphone"})";
  const std::string headset = R"({"id":"headset","name":"Headset"})";
  const std::string both_noted =
      R"({"muted":true,"mics":[)" + desk + "," + headset + R"(],"available":2,"others":[]})";
  struct Case {
    const char* name;
    std::function<void(MicSwitching&)> outside;  // what happens after the mute
    audio::EndpointFaults faults;                // while Mute is pressed again
    std::string state;                           // mic_state before Mute is pressed again
    std::optional<std::string> error;
    std::string after;  // mic_state after the second Mute, and its answer when it succeeds
    std::vector<std::string> note;
    std::vector<std::string> muted_after;
    std::vector<std::string> lines;  // logged by the second Mute
  };
  const Case cases[] = {
      {"the desk switched on",
       [](MicSwitching& t) { t.server_->set_muted("desk", false); },
       {},
       R"({"muted":false,"mics":[],"available":2,"others":[]})",
       std::nullopt,
       R"({"muted":true,"mics":[)" + desk + "," + headset + R"(],"available":2,"others":[]})",
       {"desk", "headset"},
       {"desk", "headset"},
       {R"(muted (Mute button): "Desk microphone" (in Windows, for every app; read back); safety: note, guard, sign-in entry)"}},
      {"both switched on",
       [](MicSwitching& t) {
         t.server_->set_muted("desk", false);
         t.server_->set_muted("headset", false);
       },
       {},
       R"({"muted":false,"mics":[],"available":2,"others":[]})",
       std::nullopt,
       both_noted,
       {"desk", "headset"},
       {"desk", "headset"},
       {R"(muted (Mute button): "Desk microphone", "Headset" (in Windows, for every app; read back); safety: note, guard, sign-in entry)"}},
      // The note stays whole: the desk still reads on, and what the mute holds is still switched
      // on by an unmute or the guard.
      {"the desk switched on, and the server refuses to mute it again",
       [](MicSwitching& t) { t.server_->set_muted("desk", false); },
       {nullptr, nullptr, [](const std::string& id) { return id == "desk"; }, nullptr},
       R"({"muted":false,"mics":[],"available":2,"others":[]})",
       "Windows did not mute the microphone",
       R"({"muted":false,"mics":[],"available":2,"others":[]})",
       {"desk", "headset"},
       {"headset"},
       {R"(mute (Mute button): Windows did not mute "Desk microphone" (read back))"}},
      // Unplugged is not heard: the mute holds and Mute changes nothing.
      {"the headset unplugged",
       [](MicSwitching& t) { t.server_->unplug("headset"); },
       {},
       R"({"muted":true,"mics":[)" + desk + "," + headset + R"(],"available":1,"others":[]})",
       std::nullopt,
       R"({"muted":true,"mics":[)" + desk + "," + headset + R"(],"available":1,"others":[]})",
       {"desk", "headset"},
       {"desk"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Each case starts from the program muting both microphones, with both in its note.
    ASSERT_EQ(state_json(*mic_mute_job("Mute button", true)).dump(), both_noted);
    const auto lines_before = mic_lines().size();
    c.outside(*this);
    // A noted microphone heard on turns the state to not muted. An unplugged one is not heard, so
    // the mute still shows as held, with available down to 1.
    EXPECT_EQ(state_json(mic_state_now()).dump(), c.state);
    auto again = [&] {
      audio::ScopedEndpointFaults faults(c.faults);
      return mic_mute_job("Mute button", true);
    }();
    if (c.error) {
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().text, *c.error);
    } else {
      ASSERT_TRUE(again.ok()) << again.error().text;
      EXPECT_EQ(state_json(*again).dump(), c.after);
    }
    EXPECT_EQ(state_json(mic_state_now()).dump(), c.after);
    auto note = read_mic_note();
    ASSERT_TRUE(note);
    EXPECT_EQ(ids(note->mics), c.note);
    EXPECT_EQ(note->pid, kOwnPid);
    EXPECT_TRUE(entry_exists());
    std::vector<std::string> muted;
    for (const char* id : {"desk", "headset"})
      if (server_->muted(id)) muted.push_back(id);
    EXPECT_EQ(muted, c.muted_after);
    auto lines = mic_lines();
    // Only the lines logged by the second Mute are compared.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + lines_before, lines.end()), c.lines);
    EXPECT_EQ(guard_launches_, std::vector<uint32_t>{kOwnPid}) << "one guard per process's note";
  }
  // And the mute made again ends like any other: everything it holds comes back on.
  fresh();
  // A mute made again after an outside switch-on still ends with every microphone on and the note
  // removed.
  ASSERT_TRUE(mic_mute_job("Mute button", true).ok());
  server_->set_muted("desk", false);
  ASSERT_TRUE(mic_mute_job("Mute button", true).ok());
  EXPECT_EQ(state_json(mic_on_exit("Quit", false)).dump(), R"({"muted":false,"mics":[],"available":2,"others":[]})");
  EXPECT_FALSE(read_mic_note());
  EXPECT_TRUE(muted_now().empty());
}

TEST_F(MicSwitching, MuteFailsBeforeMutingAnything) {
  {
    qvcam::testing::TempFolder none;
    // A socket path where no server listens, so the connection is refused before anything is
    // muted, and the state shows no microphones at all.
    env::set("PULSE_SERVER", "unix:" + (none / "no-server").string());
    auto r = mic_mute_job("Mute button", true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Connection refused (0x00000006)");
    auto state = mic_state_now();
    EXPECT_EQ(state_json(state).dump(), R"({"muted":false,"mics":[],"available":0,"others":[]})");
    // Pointed back at the test server before the second half of the test.
    env::set("PULSE_SERVER", server_->address());
  }
  // Without any settings folder, the note cannot be written, so the mute stops before muting the
  // desk and before launching a guard.
  env::unset("APPDATA");
  env::unset("HOME");
  env::unset("XDG_CONFIG_HOME");
  auto r = mic_mute_job("Mute button", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "no settings folder");
  EXPECT_FALSE(server_->muted("desk"));
  EXPECT_TRUE(guard_launches_.empty());
}

// Switching back on what the program muted, from one situation each.
TEST_F(MicSwitching, SwitchOnScenarios) {
  // Closing or shutting down keeps the note with keep set, and keeps the entry. An unplugged
  // headset stays in the note with pid 0. A refused headset stays with this pid, and the mute
  // still shows as held.
  struct Case {
    const char* name;
    std::string why;
    bool closing;
    bool shutting_down;
    std::function<void(MicSwitching&)> after_mute;
    audio::EndpointFaults faults;
    std::vector<std::string> note;
    uint32_t note_pid;
    bool keep;
    bool entry;
    std::string line;
    std::string state;
  };
  const Case cases[] = {
      {"everything comes back",
       "Quit",
       false,
       false,
       nullptr,
       {},
       {},
       0,
       false,
       false,
       R"(microphone on again (Quit): "Desk microphone", "Headset" (Windows reads it back as on))",
       R"({"muted":false,"mics":[],"available":2,"others":[]})"},
      {"the application is closing",
       "app closing",
       true,
       false,
       nullptr,
       {},
       {"desk", "headset"},
       kOwnPid,
       true,
       true,
       R"(microphone switched on (app closing): "Desk microphone", "Headset"; Windows is closing Brindlemoss Cam, so the note and the sign-in entry stay until the next sign-in or start reads it back as on)",
       // The note stays, but the microphones are on: not "muted".
       R"({"muted":false,"mics":[],"available":2,"others":[]})"},
      {"the machine is shutting down",
       "Quit",
       false,
       true,
       nullptr,
       {},
       {"desk", "headset"},
       kOwnPid,
       true,
       true,
       R"(microphone switched on (Quit): "Desk microphone", "Headset"; Windows is closing Brindlemoss Cam, so the note and the sign-in entry stay until the next sign-in or start reads it back as on)",
       R"({"muted":false,"mics":[],"available":2,"others":[]})"},
      {"the headset was unplugged",
       "Mute button",
       false,
       false,
       [](MicSwitching& t) { t.server_->unplug("headset"); },
       {},
       {"headset"},
       0,
       false,
       true,
       R"((Mute button): on again: "Desk microphone"; "Headset" is not there (not connected?): it stays in the note and comes back on when it is back; the Mute button works as usual)",
       R"({"muted":false,"mics":[],"available":1,"others":[]})"},
      {"the server keeps the headset muted",
       "Mute button",
       false,
       false,
       nullptr,
       {nullptr, nullptr, [](const std::string& id) { return id == "headset"; }, nullptr},
       {"headset"},
       kOwnPid,
       false,
       true,
       R"((Mute button): on again: "Desk microphone"; Windows still reads "Headset" as muted or not there: the note and the sign-in entry stay)",
       R"({"muted":true,"mics":[{"id":"headset","name":"Headset"}],"available":2,"others":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_TRUE(mic_mute_job("Mute button", true).ok());
    if (c.after_mute) c.after_mute(*this);
    // Set after the mute, so only the switch-on sees the machine shutting down.
    shutting_down_ = c.shutting_down;
    auto state = [&] {
      audio::ScopedEndpointFaults faults(c.faults);
      return mic_on_exit(c.why, c.closing);
    }();
    EXPECT_EQ(state_json(state).dump(), c.state);
    auto note = read_mic_note();
    EXPECT_EQ(note ? ids(note->mics) : std::vector<std::string>{}, c.note);
    if (note) {
      EXPECT_EQ(note->pid, c.note_pid);
      EXPECT_EQ(note->keep, c.keep);
    }
    EXPECT_EQ(entry_exists(), c.entry);
    EXPECT_EQ(mic_lines().back(), c.line);
    // The desk is switched on in every case, whatever happens to the headset.
    EXPECT_FALSE(server_->muted("desk"));
  }
}

TEST_F(MicSwitching, AnotherProgramsMuteIsLeftToSwitchItOn) {
  server_->set_muted("headset", true);
  ASSERT_TRUE(mic_mute_job("Mute button", true).ok());
  (void)mic_mute_job("Mute button", false);
  EXPECT_FALSE(server_->muted("desk"));
  EXPECT_TRUE(server_->muted("headset")) << "an unmute switches on only what the program muted";

  std::vector<Json> sent;
  // The switch-on of the others switches the headset on and sends the new state once.
  auto r = mic_unmute_others_command([&](const Json& s) { sent.push_back(s); });
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(server_->muted("headset"));
  EXPECT_EQ(r->dump(), R"({"muted":false,"mics":[],"available":2,"others":[]})");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(mic_lines().back(),
            R"(switched on (the teacher clicked Switch it on): "Headset" (Windows reads it back as on))");
}

TEST_F(MicSwitching, SwitchingOnTheOthersFinishesAnEarlierRunsNote) {
  server_->set_muted("desk", true);
  ASSERT_TRUE(write_mic_note(note_of(999, {kDesk})).ok());
  set_sign_in_entry(true);
  // Switching on the others also finishes a stale note from pid 999: once every microphone reads
  // on, the note and the entry are removed.
  auto state = unmute_others_job();
  EXPECT_FALSE(server_->muted("desk"));
  EXPECT_FALSE(read_mic_note());
  EXPECT_FALSE(entry_exists());
  EXPECT_EQ(mic_lines().back(),
            "the note and the sign-in entry left by an earlier run are removed (every microphone reads back "
            "as on)");
}

TEST_F(MicSwitching, CommandsSendTheStateOnlyAfterAChange) {
  std::vector<Json> sent;
  auto send = [&](const Json& s) { sent.push_back(s); };
  // A state query changes nothing, so it sends nothing.
  ASSERT_TRUE(mic_state_command().ok());
  EXPECT_TRUE(sent.empty());
  auto muted = mic_set_command(true, "Mute button", send);
  ASSERT_TRUE(muted.ok());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], *muted);
  EXPECT_EQ((*muted)["muted"], true);

  // Refusing every change makes the unmute fail, so the mute still holds at exit.
  audio::ScopedEndpointFaults refuse({nullptr, nullptr, [](const std::string&) { return true; }, nullptr});
  (void)mic_set_command(false, "Mute button", send);
  sent.clear();
  ASSERT_TRUE(mic_on_exit("Quit", false).muted);  // still held: the server refused
  // Both microphones are switched on and the note removed, so the next mute starts fresh while the
  // server still refuses, and it fails without sending an event.
  auto failed = [&] {
    server_->set_muted("desk", false);
    server_->set_muted("headset", false);
    remove_mic_note();
    return mic_set_command(true, "Mute button", send);
  }();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "Windows did not mute the microphone");
  EXPECT_TRUE(sent.empty()) << "a failed mute sends no event";
}

}  // namespace
}  // namespace qvcam::mic

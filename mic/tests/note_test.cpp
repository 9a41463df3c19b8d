#include "mic/note.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/settings_store.h"
#include "mic/switching.h"
#include "mic/tests/mic_fixture.h"

namespace qvcam::mic {
namespace {

using testing::kOwnPid;
using testing::kProgram;

TEST(MicNoteText, ReadingRules) {
  struct Case {
    const char* text;
    bool read;
    uint64_t boot;
    bool keep;
  };
  const Case cases[] = {
      {R"({"pid":7,"exe":"/p","mics":[{"id":"a","name":"A"}],"boot":99,"keep":true})", true, 99, true},
      {R"({"pid":7,"exe":"/p","mics":[]})", true, 0, false},            // boot and keep default
      {R"({"pid":7,"exe":"/p","mics":[],"other":1})", true, 0, false},  // other keys are ignored
      {R"({"pid":7,"exe":"/p"})", false, 0, false},                     // no mics: no note
      {R"({"exe":"/p","mics":[]})", false, 0, false},
      {R"({"pid":7,"exe":"/p","mics":[{"id":"a"}]})", false, 0, false},  // a mic needs both keys
      {R"({"pid":7,"exe":"/p","mics":[]} x)", false, 0, false},          // trailing text
      {R"({"pid":-7,"exe":"/p","mics":[]})", false, 0, false},
      {R"({"pid":4294967296,"exe":"/p","mics":[]})", false, 0, false},
      {"{\"pid\":7,\"exe\":\"/p\",\"mics\":[", false, 0, false},  // cut short by a crash
      {"", false, 0, false},
  };
  for (const auto& c : cases) {
    auto note = parse_note(c.text);
    ASSERT_EQ(note.has_value(), c.read) << c.text;
    if (!note) continue;
    EXPECT_EQ(note->pid, 7u) << c.text;
    EXPECT_EQ(note->boot, c.boot) << c.text;
    EXPECT_EQ(note->keep, c.keep) << c.text;
  }
}

TEST(MicNoteText, WrittenWithItsKeysInOrderAndReadBackTheSame) {
  Note note{12, "/opt/x", {{"a", "A"}, {"b", "Bé"}}, 1741000000, true};
  EXPECT_EQ(note_text(note), R"({
  "pid": 12,
  "exe": "/opt/x",
  "mics": [
    {
      "id": "a",
      "name": "A"
    },
    {
      "id": "b",
      "name": "Bé"
    }
  ],
  "boot": 1741000000,
  "keep": true
})");
  EXPECT_EQ(parse_note(note_text(note)), note);
}

using MicNote = testing::MicTest;

TEST_F(MicNote, WriteReadRemoveLeavesNeitherFileNorBackup) {
  ASSERT_TRUE(write_mic_note(note_of(kOwnPid, {kDesk})).ok());
  ASSERT_TRUE(write_mic_note(note_of(kOwnPid, {kHeadset})).ok());  // leaves a ".bak" of the first
  EXPECT_EQ(read_mic_note()->mics, std::vector<Mic>{kHeadset});
  auto bak = note_file();
  bak += ".bak";
  EXPECT_TRUE(files::exists(bak));
  remove_mic_note();
  EXPECT_FALSE(files::exists(note_file()));
  EXPECT_FALSE(files::exists(bak));
  EXPECT_FALSE(read_mic_note());
}

TEST_F(MicNote, DamagedNoteCountsAsNoneEvenWithAGoodBackup) {
  ASSERT_TRUE(write_mic_note(note_of(kOwnPid, {kDesk})).ok());
  ASSERT_TRUE(write_mic_note(note_of(kOwnPid, {kHeadset})).ok());
  ASSERT_TRUE(files::write_file(note_file(), "{\"pid\": 42").ok());
  EXPECT_FALSE(read_mic_note());
}

// The note is read on every tick of the guard: an oversize one is refused by its length, without
// reading it; one deduped with its backup (one file, two names) still reads.
TEST_F(MicNote, OversizeNoteIsRefusedAndALinkedBackupPairReads) {
  ASSERT_TRUE(write_mic_note(note_of(kOwnPid, {kDesk})).ok());
  auto bak = note_file();
  bak += ".bak";
  std::filesystem::remove(bak);
  std::filesystem::create_hard_link(note_file(), bak);
  EXPECT_EQ(read_mic_note()->mics, std::vector<Mic>{kDesk});
  std::filesystem::remove(bak);
  std::filesystem::resize_file(note_file(), core::kMaxJsonFileBytes + 1);  // sparse: no disk used
  EXPECT_FALSE(read_mic_note());
}

TEST_F(MicNote, WithoutSettingsFolder) {
  env::unset("APPDATA");
  env::unset("HOME");
  env::unset("XDG_CONFIG_HOME");
  auto w = write_mic_note(note_of(kOwnPid, {kDesk}));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "no settings folder");
  EXPECT_FALSE(read_mic_note());
}

TEST_F(MicNote, SameStartOfTheMachineIsWithin119Seconds) {
  const uint64_t now = boot_value_now();
  ASSERT_GT(now, 0u);
  EXPECT_TRUE(same_boot(now + 119, now));
  EXPECT_TRUE(same_boot(now - 119, now));
  EXPECT_FALSE(same_boot(now + 120, now));
  EXPECT_FALSE(same_boot(now - 120, now));
  // The fake clock's time moves on with the uptime: the boot value stays.
  clock_.advance(std::chrono::hours(5));
  EXPECT_EQ(boot_value_now(), now);
}

TEST_F(MicNote, OwnNoteNeedsThisProcessAndThisStartOfTheMachine) {
  const uint64_t now = boot_value_now();
  struct Case {
    uint32_t pid;
    uint64_t boot;
    bool own;
  };
  for (auto c : {Case{kOwnPid, now, true}, Case{kOwnPid, 0, true}, Case{kOwnPid, now - 119, true},
                 Case{kOwnPid, now - 120, false}, Case{kOwnPid + 1, now, false}}) {
    Note note{c.pid, kProgram, {kDesk}, c.boot, false};
    EXPECT_EQ(own_note(note).has_value(), c.own) << c.pid << " " << c.boot;
  }
}

TEST_F(MicNote, StaleUnlessItsWriterStillRunsTheSameProgram) {
  const uint64_t now = boot_value_now();
  struct Case {
    const char* running;  // nullptr: process 77 is not running
    uint64_t boot;
    bool stale;
  };
  const std::string upper = "/OPT/Brindlemoss CAM/brindlemoss_cam";
  const std::string deleted = std::string(kProgram) + " (deleted)";
  const Case cases[] = {
      {nullptr, now, true},          {kProgram, now, false},
      {kProgram, 0, false},          {upper.c_str(), now, false},  // same file, letters in another case
      {deleted.c_str(), now, false},  // the program file was replaced while it runs
      {"/usr/bin/other", now, true},  // the identifier now names another program
      {kProgram, now - 600, true},    // an earlier start of the machine
  };
  for (const auto& c : cases) {
    running_.clear();
    if (c.running) running_[77] = c.running;
    ASSERT_TRUE(write_mic_note(Note{77, kProgram, {kDesk}, c.boot, false}).ok());
    EXPECT_EQ(stale_note().has_value(), c.stale) << (c.running ? c.running : "not running") << " " << c.boot;
  }
  ASSERT_TRUE(write_mic_note(note_of(kOwnPid, {kDesk})).ok());
  EXPECT_FALSE(stale_note()) << "the process's own note is never stale";
}

TEST_F(MicNote, ProgramPathThatIsNotUtf8IsNotedAsTextAndItsWriterStillKnown) {
  const std::string raw = "/opt/Brindlemoss\xff Cam/brindlemoss_cam";
  program_ = raw;
  // The mute writes its note before anything is muted: a path the note cannot hold as JSON text
  // would stop the mute with no answer of its own.
  auto state = mic_mute_job("test", true);
  ASSERT_TRUE(state.ok()) << state.error().text;
  EXPECT_TRUE(state->muted);
  auto note = read_mic_note();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->exe, "/opt/Brindlemoss\xEF\xBF\xBD Cam/brindlemoss_cam");
  // The system names the running writer by the same bytes: still a living instance's note.
  ASSERT_TRUE(write_mic_note(Note{77, note->exe, {kDesk}, boot_value_now(), false}).ok());
  running_[77] = raw;
  EXPECT_FALSE(stale_note());
  running_[77] = "/opt/Brindlemoss? Cam/brindlemoss_cam";
  EXPECT_TRUE(stale_note());
}

TEST_F(MicNote, SignInEntryStartsTheRestoreModeAndIsNotWrittenWithoutTheProgramPath) {
  set_sign_in_entry(true);
  auto text = files::read_all(entry_file());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("Exec=\"/opt/Brindlemoss Cam/brindlemoss_cam\" \"--mic-restore\"\n"),
            std::string::npos)
      << *text;
  set_sign_in_entry(false);
  EXPECT_FALSE(entry_exists());

  program_.reset();
  set_sign_in_entry(true);
  EXPECT_FALSE(entry_exists());
  EXPECT_EQ(mic_lines(), std::vector<std::string>{
                             "sign-in safety entry: not written (the program's own path is not known)"});
}

}  // namespace
}  // namespace qvcam::mic

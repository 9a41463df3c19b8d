/*
 * Tests hotkey_thread against scripted keys. ScriptedKeys answers each registration from a map,
 * defaulting to registered, and hands out queued press ids until none are left, then returns
 * nullopt. The fixture's start function stores each piece of work instead of running it on a
 * thread, and run() calls the stored work in order afterwards. Events, toggles and log lines are
 * therefore checked only after all the work has finished.
 */
#include "app/hotkeys.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "app/tests/fake_window_host.h"
#include "app/tests/shell_fixture.h"
#include "platform/environment.h"

namespace qvcam::app {
namespace {

// Keys another program may hold, and the presses to deliver, in order.
class ScriptedKeys final : public GlobalKeys {
 public:
  std::map<FunctionKey, KeyRegistration> answers;
  std::deque<int> presses;
  std::vector<std::pair<int, FunctionKey>> registered;
  // Counts calls to next_press, so a test can show that the thread never waited for a press.
  int waits = 0;

  KeyRegistration register_key(int id, FunctionKey key) override {
    registered.emplace_back(id, key);
    return answers.count(key) ? answers[key] : KeyRegistration::registered;
  }
  std::optional<int> next_press() override {
    ++waits;
    if (presses.empty()) return std::nullopt;
    int id = presses.front();
    presses.pop_front();
    return id;
  }
};

class HotKeys : public testing::ShellTest {
 protected:
  void run(GlobalKeys& keys) {
    hotkey_thread(
        keys, events_.emitter(), [this](std::function<void()> work) { started_.push_back(std::move(work)); },
        [this] { ++toggles_; });
    for (auto& w : started_) w();
  }
  testing::EventLog events_;
  std::vector<std::function<void()>> started_;
  int toggles_ = 0;
};

TEST_F(HotKeys, F9ReachesTheMainPageAndEachF8TogglesTheBarOnItsOwnThread) {
  ScriptedKeys keys;
  // Ids 1 and 2 are the ones registered for F9 and F8. The expectations show that id 7 produces
  // neither an event nor a toggle.
  keys.presses = {1, 2, 7, 2, 1};
  run(keys);
  EXPECT_EQ(keys.registered,
            (std::vector<std::pair<int, FunctionKey>>{{1, FunctionKey::f9}, {2, FunctionKey::f8}}));
  EXPECT_EQ(events_.events(), (std::vector<std::string>{"main hotkey-f9", "main hotkey-f9"}));
  // Each F8 press is expected to start its own piece of work, and each piece toggles once.
  EXPECT_EQ(started_.size(), 2u);
  EXPECT_EQ(toggles_, 2);
  EXPECT_EQ(
      log_lines(),
      (std::vector<std::string>{
          "[app] F9 ready: freeze on the first look and back to live, also while the class app is in front",
          "[app] F8 ready: opens and closes the mini bar, also while the class app is in front"}));
}

TEST_F(HotKeys, AKeyHeldElsewhereLeavesTheOtherWorking) {
  ScriptedKeys keys;
  keys.answers[FunctionKey::f9] = KeyRegistration::taken;
  keys.presses = {2};
  run(keys);
  EXPECT_EQ(toggles_, 1);
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "[app] F9: another program already uses F9, so F9 can't freeze (clicking a look still works)",
                "[app] F8 ready: opens and closes the mini bar, also while the class app is in front"}));
}

TEST_F(HotKeys, NoKeysEndTheThreadAfterSayingWhy) {
  struct Case {
    KeyRegistration answer;
    const char* f9_line;
  };
  for (const Case& c :
       {Case{KeyRegistration::taken, "F9: another program already uses F9"},
        Case{KeyRegistration::not_offered, "F9: this desktop offers no keys that work in every program"}}) {
    ScriptedKeys keys;
    keys.answers = {{FunctionKey::f9, c.answer}, {FunctionKey::f8, c.answer}};
    keys.presses = {1, 2};
    run(keys);
    // With both keys refused, the thread is expected to end before asking for any press.
    EXPECT_EQ(keys.waits, 0);
    auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    // The F9 line is expected second to last and the F8 line last.
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(std::string("[app] ") + c.f9_line))
        << lines[lines.size() - 2];
  }
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(toggles_, 0);
}

TEST_F(HotKeys, WithoutAnXDisplayTheProgramSaysSoAndCarriesOn) {
  // DISPLAY is saved and then restored after run, so later tests see an unchanged environment.
  // Here it is set to an empty value.
  auto saved = env::get("DISPLAY");
  env::set("DISPLAY", "");
  auto keys = system_global_keys();
  run(*keys);
  if (saved)
    env::set("DISPLAY", *saved);
  else
    env::unset("DISPLAY");
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_NE(log_lines()[1].find("F8: this desktop offers no keys"), std::string::npos);
}

}  // namespace
}  // namespace qvcam::app

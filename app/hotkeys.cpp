/*
 * Registers F9 and F8 as keys that work in every program and logs one sentence for how each
 * registration went. It then serves presses until the wait ends: F9 becomes a hotkey-f9 event for
 * the main window, and F8 runs the bar toggle on a new thread.
 */
#include "app/hotkeys.h"

#include "platform/log.h"

namespace qvcam::app {
namespace {

// The ids given at registration; next_press answers with the same id, and the loop tells the keys
// apart by it.
constexpr int kF9 = 1;
constexpr int kF8 = 2;

// One log sentence for each KeyRegistration outcome of a key.
struct KeyTexts {
  const char* ready;
  const char* taken;
  const char* not_offered;
};

constexpr KeyTexts kF9Texts{
    "F9 ready: freeze on the first look and back to live, also while the class app is in front",
    "F9: another program already uses F9, so F9 can't freeze (clicking a look still works)",
    "F9: this desktop offers no keys that work in every program, so F9 can't freeze (clicking a look still "
    "works)"};
constexpr KeyTexts kF8Texts{
    "F8 ready: opens and closes the mini bar, also while the class app is in front",
    "F8: another program already uses F8, so F8 can't open the mini bar (the Bar button still works)",
    "F8: this desktop offers no keys that work in every program, so F8 can't open the mini bar (the Bar "
    "button "
    "still works)"};

// Logs the sentence that fits the outcome and answers true only for registered; a value outside
// the three cases logs nothing and answers false.
bool register_and_log(GlobalKeys& keys, int id, FunctionKey key, const KeyTexts& texts) {
  switch (keys.register_key(id, key)) {
    case KeyRegistration::registered:
      log_line("app", texts.ready);
      return true;
    case KeyRegistration::taken:
      log_line("app", texts.taken);
      return false;
    case KeyRegistration::not_offered:
      log_line("app", texts.not_offered);
      return false;
  }
  return false;
}

}  // namespace

void hotkey_thread(GlobalKeys& keys, const EmitFn& emit, const StartThread& start,
                   const std::function<void()>& toggle_bar) {
  bool f9 = register_and_log(keys, kF9, FunctionKey::f9, kF9Texts);
  bool f8 = register_and_log(keys, kF8, FunctionKey::f8, kF8Texts);
  // When only one key registered, the loop still runs and serves that key.
  if (!f9 && !f8) return;
  // The loop ends when next_press answers nothing.
  while (auto id = keys.next_press()) {
    if (*id == kF9) {
      // With an empty emit, an F9 press is dropped without a trace.
      if (emit) emit("main", "hotkey-f9", nullptr);
    } else if (*id == kF8) {
      // The bar's window requests wait for the event loop; this thread never waits for them.
      start(toggle_bar);
    }
  }
}

}  // namespace qvcam::app

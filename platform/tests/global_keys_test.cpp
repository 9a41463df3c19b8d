#include "platform/global_keys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"

namespace qvcam {
namespace {

constexpr xcb_keysym_t kF8 = 0xffc5, kF9 = 0xffc6, kCapsLock = 0xffe5, kNumLock = 0xff7f;

// An X server of the test's own; DISPLAY points at it while it lives.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "320x240x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it takes connections.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("the test X server did not start");
    saved_ = env::get("DISPLAY");
    env::set("DISPLAY", ":" + number);
  }
  ~XServer() {
    stop();
    if (saved_)
      env::set("DISPLAY", *saved_);
    else
      env::unset("DISPLAY");
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> saved_;
};

// Another client of the display: a keyboard pressing keys through XTest, and a program that may
// grab keys of its own.
class Client {
 public:
  Client() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot open the test display");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Client() { xcb_disconnect(c_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  xcb_keycode_t code(xcb_keysym_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* reply = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    int n = xcb_get_keyboard_mapping_keysyms_length(reply);
    std::optional<xcb_keycode_t> found;
    for (int i = 0; i < n && !found; i += reply->keysyms_per_keycode)
      if (syms[i] == sym) found = static_cast<xcb_keycode_t>(setup->min_keycode + i / reply->keysyms_per_keycode);
    free(reply);
    if (!found) throw std::runtime_error("the test keyboard lacks a key");
    return *found;
  }
  void press(xcb_keysym_t sym) { fake(XCB_KEY_PRESS, sym); }
  void release(xcb_keysym_t sym) { fake(XCB_KEY_RELEASE, sym); }
  void tap(xcb_keysym_t sym) {
    press(sym);
    release(sym);
  }
  // The modifier and lock state the server now reports.
  uint16_t state() {
    auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    uint16_t mask = reply ? reply->mask : 0;
    free(reply);
    return mask;
  }
  bool grab(xcb_keysym_t sym, uint16_t modifiers) {
    auto cookie = xcb_grab_key_checked(c_, 1, root_, modifiers, code(sym), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* error = xcb_request_check(c_, cookie);
    free(error);
    return error == nullptr;
  }

 private:
  void fake(uint8_t type, xcb_keysym_t sym) {
    xcb_test_fake_input(c_, type, code(sym), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // the server has it
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
};

// The Num Lock modifier of the server's default keyboard map.
constexpr uint16_t kNumLockMask = XCB_MOD_MASK_2;

TEST(GlobalKeys, EachPressReachesItsKeyWhateverLocksAreOn) {
  XServer server;
  auto keys = system_global_keys();
  ASSERT_EQ(keys->register_key(1, FunctionKey::f9), KeyRegistration::registered);
  ASSERT_EQ(keys->register_key(2, FunctionKey::f8), KeyRegistration::registered);
  Client keyboard;
  struct Step {
    xcb_keysym_t toggle;  // the lock key tapped before the presses, or 0
    uint16_t locks;       // the locks on then
  };
  for (const Step& s : {Step{0, 0}, Step{kCapsLock, XCB_MOD_MASK_LOCK},
                        Step{kNumLock, XCB_MOD_MASK_LOCK | kNumLockMask}, Step{kCapsLock, kNumLockMask}}) {
    SCOPED_TRACE(s.locks);
    if (s.toggle) keyboard.tap(s.toggle);
    ASSERT_EQ(keyboard.state() & (XCB_MOD_MASK_LOCK | kNumLockMask), s.locks);
    keyboard.tap(kF9);
    keyboard.tap(kF8);
    keyboard.tap(kF9);
    EXPECT_EQ(keys->next_press(), 1);
    EXPECT_EQ(keys->next_press(), 2);
    EXPECT_EQ(keys->next_press(), 1);
  }
}

TEST(GlobalKeys, AKeyHeldDownIsOnePress) {
  XServer server;
  auto keys = system_global_keys();
  ASSERT_EQ(keys->register_key(2, FunctionKey::f8), KeyRegistration::registered);
  ASSERT_EQ(keys->register_key(1, FunctionKey::f9), KeyRegistration::registered);
  Client keyboard;
  // Held past the server's repeat delay (660 ms), the key sends repeats until its release; the
  // wait only gives them time to come, and the check holds however many came. F9 afterwards
  // shows nothing else was delivered.
  keyboard.press(kF8);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  keyboard.release(kF8);
  keyboard.tap(kF9);
  keyboard.tap(kF8);
  EXPECT_EQ(keys->next_press(), 2);
  EXPECT_EQ(keys->next_press(), 1);
  EXPECT_EQ(keys->next_press(), 2);
}

// Another program's grab of the key in any one lock state makes the key taken: this program
// then holds none of its states, and the other key works as before.
TEST(GlobalKeys, AKeyAnotherProgramHoldsIsTakenAndLeftWhole) {
  for (uint16_t theirs : {uint16_t{0}, uint16_t{XCB_MOD_MASK_LOCK}, uint16_t{kNumLockMask}}) {
    SCOPED_TRACE(theirs);
    XServer server;
    Client other;
    ASSERT_TRUE(other.grab(kF9, theirs));
    auto keys = system_global_keys();
    EXPECT_EQ(keys->register_key(1, FunctionKey::f9), KeyRegistration::taken);
    EXPECT_EQ(keys->register_key(2, FunctionKey::f8), KeyRegistration::registered);
    Client third;
    for (int locks : {0, int{XCB_MOD_MASK_LOCK}, int{kNumLockMask}, XCB_MOD_MASK_LOCK | kNumLockMask}) {
      if (locks != theirs) {
        EXPECT_TRUE(third.grab(kF9, static_cast<uint16_t>(locks))) << locks;
      }
    }
    EXPECT_FALSE(third.grab(kF8, 0));
    third.tap(kF8);
    EXPECT_EQ(keys->next_press(), 2);
  }
}

TEST(GlobalKeys, DroppedKeysAreFreeForOtherPrograms) {
  XServer server;
  auto keys = system_global_keys();
  ASSERT_EQ(keys->register_key(1, FunctionKey::f9), KeyRegistration::registered);
  Client other;
  EXPECT_FALSE(other.grab(kF9, 0));
  keys.reset();
  EXPECT_TRUE(other.grab(kF9, 0));
  EXPECT_TRUE(other.grab(kF9, XCB_MOD_MASK_LOCK | kNumLockMask));
}

TEST(GlobalKeys, WithoutADisplayNoKeysAreOfferedAndTheWaitEnds) {
  auto saved = env::get("DISPLAY");
  env::set("DISPLAY", "");
  auto keys = system_global_keys();
  EXPECT_EQ(keys->register_key(1, FunctionKey::f9), KeyRegistration::not_offered);
  EXPECT_EQ(keys->register_key(2, FunctionKey::f8), KeyRegistration::not_offered);
  EXPECT_EQ(keys->next_press(), std::nullopt);
  if (saved)
    env::set("DISPLAY", *saved);
  else
    env::unset("DISPLAY");
}

TEST(GlobalKeys, TheWaitEndsWhenTheDisplayGoes) {
  XServer server;
  auto keys = system_global_keys();
  ASSERT_EQ(keys->register_key(1, FunctionKey::f9), KeyRegistration::registered);
  server.stop();
  EXPECT_EQ(keys->next_press(), std::nullopt);
}

}  // namespace
}  // namespace qvcam

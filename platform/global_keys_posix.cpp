#include <xcb/xcb.h>
// The keyboard extension's header names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "platform/global_keys.h"

namespace qvcam {
namespace {

// The keys on the X display the program runs on: grabbed on the root window through a
// connection of the keys' own, so presses reach that connection whatever window is in front.
constexpr xcb_keysym_t kF8 = 0xffc5;
constexpr xcb_keysym_t kF9 = 0xffc6;
constexpr xcb_keysym_t kNumLock = 0xff7f;
constexpr uint8_t kBadAccess = 10;  // the key is grabbed by another client

class NoGlobalKeys final : public GlobalKeys {
 public:
  KeyRegistration register_key(int, FunctionKey) override { return KeyRegistration::not_offered; }
  std::optional<int> next_press() override { return std::nullopt; }
};

class XGlobalKeys final : public GlobalKeys {
 public:
  XGlobalKeys(xcb_connection_t* connection, xcb_window_t root) : c_(connection), root_(root) {
    read_keyboard();
    // Holding a key down then sends repeated presses and one release, never release-press
    // pairs, so a held key is told apart from a pressed one.
    if (xcb_get_extension_data(c_, &xcb_xkb_id)->present) {
      free(xcb_xkb_use_extension_reply(c_, xcb_xkb_use_extension(c_, 1, 0), nullptr));
      free(xcb_xkb_per_client_flags_reply(
          c_,
          xcb_xkb_per_client_flags(c_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                   XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
          nullptr));
    }
  }

  ~XGlobalKeys() override {
    for (const auto& [code, id] : ids_) ungrab(code);
    xcb_disconnect(c_);
  }

  XGlobalKeys(const XGlobalKeys&) = delete;
  XGlobalKeys& operator=(const XGlobalKeys&) = delete;

  KeyRegistration register_key(int id, FunctionKey key) override {
    auto code = keycode_of(key == FunctionKey::f9 ? kF9 : kF8);
    if (!code) return KeyRegistration::not_offered;
    // The key counts only when it works whatever the lock keys are: one grab for each state of
    // Caps Lock and Num Lock, all or none.
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t locks : lock_states())
      cookies.push_back(xcb_grab_key_checked(c_, 1, root_, locks, *code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool taken = false, failed = false;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
        (error->error_code == kBadAccess ? taken : failed) = true;
        free(error);
      }
    }
    if (taken || failed) {
      ungrab(*code);
      return taken ? KeyRegistration::taken : KeyRegistration::not_offered;
    }
    ids_[*code] = id;
    return KeyRegistration::registered;
  }

  std::optional<int> next_press() override {
    while (xcb_generic_event_t* event = xcb_wait_for_event(c_)) {
      uint8_t type = event->response_type & 0x7f;
      std::optional<int> pressed;
      if (type == XCB_KEY_PRESS) {
        auto code = reinterpret_cast<xcb_key_press_event_t*>(event)->detail;
        auto found = ids_.find(code);
        // A key already down is a repeat of the same press.
        if (found != ids_.end() && held_.insert(code).second) pressed = found->second;
      } else if (type == XCB_KEY_RELEASE) {
        held_.erase(reinterpret_cast<xcb_key_release_event_t*>(event)->detail);
      }
      free(event);
      if (pressed) return pressed;
    }
    return std::nullopt;  // the display has gone
  }

 private:
  void read_keyboard() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    first_code_ = setup->min_keycode;
    auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    if (auto* reply =
            xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, first_code_, count), nullptr)) {
      per_code_ = reply->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
      keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
      free(reply);
    }
    // Num Lock sits on whichever modifier the keyboard's map gives it.
    if (auto* reply = xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr)) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
      auto num_lock = keycode_of(kNumLock);
      for (int modifier = 0; modifier < 8 && num_lock; ++modifier) {
        for (int i = 0; i < reply->keycodes_per_modifier; ++i) {
          if (codes[modifier * reply->keycodes_per_modifier + i] == *num_lock)
            num_lock_mask_ = static_cast<uint16_t>(1u << modifier);
        }
      }
      free(reply);
    }
  }

  // The first key that gives `sym` unshifted.
  std::optional<xcb_keycode_t> keycode_of(xcb_keysym_t sym) const {
    if (per_code_ == 0) return std::nullopt;
    for (size_t i = 0; i < keysyms_.size(); i += per_code_) {
      if (keysyms_[i] == sym) return static_cast<xcb_keycode_t>(first_code_ + i / per_code_);
    }
    return std::nullopt;
  }

  std::vector<uint16_t> lock_states() const {
    std::vector<uint16_t> states{0, XCB_MOD_MASK_LOCK};
    if (num_lock_mask_ && num_lock_mask_ != XCB_MOD_MASK_LOCK) {
      states.push_back(num_lock_mask_);
      states.push_back(static_cast<uint16_t>(num_lock_mask_ | XCB_MOD_MASK_LOCK));
    }
    return states;
  }

  // Ungrabbing what another client holds does not touch its grab.
  void ungrab(xcb_keycode_t code) {
    for (uint16_t locks : lock_states()) xcb_ungrab_key(c_, code, root_, locks);
    xcb_flush(c_);
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_keycode_t first_code_ = 0;
  uint8_t per_code_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
  uint16_t num_lock_mask_ = 0;
  std::map<xcb_keycode_t, int> ids_;
  std::set<xcb_keycode_t> held_;
};

}  // namespace

std::unique_ptr<GlobalKeys> system_global_keys() {
  // The display named by DISPLAY; without one there are no system-wide keys to have.
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::make_unique<NoGlobalKeys>();
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(c);
    return std::make_unique<NoGlobalKeys>();
  }
  return std::make_unique<XGlobalKeys>(c, screens.data->root);
}

}  // namespace qvcam

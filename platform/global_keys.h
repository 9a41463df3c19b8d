#pragma once
// System-wide hot keys: keys that reach the program while another program is in front. The
// registrations and the wait for presses must happen on one thread, the one that owns them.
// On Linux they are key grabs on the X display named by DISPLAY, held until the keys' object or
// the process ends; without a display every registration answers not_offered.
#include <memory>
#include <optional>

namespace qvcam {

enum class FunctionKey { f8, f9 };

enum class KeyRegistration {
  registered,
  taken,        // another program holds the key
  not_offered,  // this desktop has no system-wide keys
};

class GlobalKeys {
 public:
  virtual ~GlobalKeys() = default;
  // Registers `key` without modifiers, one press per key-down (holding it repeats nothing).
  virtual KeyRegistration register_key(int id, FunctionKey key) = 0;
  // Blocks until a registered key is pressed and answers its id; nothing when the wait ends for good.
  virtual std::optional<int> next_press() = 0;
};

// The desktop's own keys.
std::unique_ptr<GlobalKeys> system_global_keys();

}  // namespace qvcam

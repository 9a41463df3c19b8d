#include "platform/global_keys.h"

namespace qvcam {
namespace {

// Linux desktops hand out system-wide keys through their own settings or portals, not to a
// program that asks; this layer says so, and the program carries on without the keys.
class NoGlobalKeys final : public GlobalKeys {
 public:
  KeyRegistration register_key(int, FunctionKey) override { return KeyRegistration::not_offered; }
  std::optional<int> next_press() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<GlobalKeys> system_global_keys() { return std::make_unique<NoGlobalKeys>(); }

}  // namespace qvcam

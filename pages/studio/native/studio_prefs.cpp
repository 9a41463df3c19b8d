#include "pages/studio/native/studio_prefs.h"

#include <mutex>
#include <string_view>

#include "core/settings_store.h"

namespace qvcam::studio {
namespace {

// Held across read, change and write so two sets never lose each other's key; the store's
// write lock is taken inside it.
std::mutex& prefs_lock() {
  static std::mutex lock;
  return lock;
}

bool allowed_in(std::span<const std::string_view> allowed, const std::string& key) {
  for (auto k : allowed) {
    if (k == key) return true;  // exact: "QV-CAM-MASK-RULE" is another key
  }
  return false;
}

}  // namespace

Result<nlohmann::json> studio_prefs_load_in(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return Error{core::kNoSettingsFolder};
  // nlohmann::json keeps members in ascending key order, as the answer gives them.
  return core::read_studio_prefs(*folder);
}

Result<nlohmann::json> studio_pref_set_in(const std::optional<std::filesystem::path>& folder,
                                          const std::string& key, const std::string& value,
                                          std::span<const std::string_view> allowed) {
  if (!folder) return Error{core::kNoSettingsFolder};
  if (!allowed_in(allowed, key)) return Error{"not a Studio setting: " + key};
  std::scoped_lock lock(prefs_lock());
  nlohmann::json prefs = core::read_studio_prefs(*folder);
  prefs[key] = value;
  if (auto written = core::write_json_file(*folder / "studio-prefs.json", prefs); !written) {
    return written.error();
  }
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> studio_prefs_load() { return studio_prefs_load_in(core::settings_folder()); }

Result<nlohmann::json> studio_pref_set(const std::string& key, const std::string& value) {
  return studio_pref_set_in(core::settings_folder(), key, value);
}

}  // namespace qvcam::studio

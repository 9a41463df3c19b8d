#pragma once
// The studio window's few preferences that must outlive the web view's own storage, kept in
// "studio-prefs.json" of the settings folder.
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace qvcam::studio {

// The only keys `studio_pref_set` writes: the teacher's agreement to the face-filter makers'
// classroom-only rule.
inline constexpr const char* kMaskRuleKey = "qv-cam-mask-rule";
inline constexpr std::array<std::string_view, 1> kStudioPrefKeys{kMaskRuleKey};

// Commands `studio_prefs_load` and `studio_pref_set`, over the settings folder.
Result<nlohmann::json> studio_prefs_load();
Result<nlohmann::json> studio_pref_set(const std::string& key, const std::string& value);

// The same over a given folder (none: "no settings folder"), writing the keys of `allowed`.
Result<nlohmann::json> studio_prefs_load_in(const std::optional<std::filesystem::path>& folder);
Result<nlohmann::json> studio_pref_set_in(const std::optional<std::filesystem::path>& folder,
                                          const std::string& key, const std::string& value,
                                          std::span<const std::string_view> allowed = kStudioPrefKeys);

}  // namespace qvcam::studio

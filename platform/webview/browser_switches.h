#pragma once
// The web engine's switches as the user gives them (QTWEBENGINE_CHROMIUM_FLAGS) merged with the
// program's own: text work only, read once before the browser starts.
#include <string>

namespace qvcam::webview {

// The web engine's switches: the user's own (QTWEBENGINE_CHROMIUM_FLAGS) as they stand, then each
// of `ours` the user's leave unset. A feature list the user names too becomes one switch holding
// both: the engine reads only the last of a repeated switch. `host_rules` (empty: none) go in as
// --host-rules where the user's leave it unset.
std::string merge_browser_switches(const std::string& user, const std::string& ours,
                                   const std::string& host_rules = {});
// Whether the user's switches (QTWEBENGINE_CHROMIUM_FLAGS) set switch `name` ("host-rules").
bool sets_browser_switch(const std::string& user, const std::string& name);
// Whether host rules added to the user's switches reach the engine as written: the user sets
// none, and leaves no quote open.
bool takes_host_rules(const std::string& user);

}  // namespace qvcam::webview

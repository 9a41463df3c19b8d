#pragma once
// The cut-out engine's commands while this build has no engine: each answers with one text, so
// the camera page logs it and runs its built-in cut-out.
#include <vector>

#include "platform/webview/command.h"

namespace qvcam::app {

inline constexpr const char* kNoCutoutEngine = "no cut-out engine in this build: the built-in cut-out runs";

// Adds `cutout_buffer`, `cutout_run` and `cutout_bench` with their argument shapes.
void add_cutout_stand_in(std::vector<webview::Command>& table);

}  // namespace qvcam::app

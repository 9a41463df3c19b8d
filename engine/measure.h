#pragma once
// What works on this computer, measured once per process, and the "auto" engine choice made
// from it.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/probes.h"

namespace qvcam::engine {

// The pairs measured for a runtime family, cut-engine setting and Intel integrated graphics.
std::vector<PairKey> measurement_pairs(Family family, const std::string& setting, bool intel_integrated);

// The cached status, or a new measurement stored in the state. Blocks for the whole measurement:
// blocking worker threads only.
EngineStatus engine_status(EngineState& state);

// `BenchResult`: runs, problems, vc_runtime, family, openvino_problem, intel_integrated.
nlohmann::ordered_json bench_result(const EngineStatus& status);

// The ordered engines "auto" tries for a model.
std::vector<EngineKind> auto_candidates(const EngineStatus& status,
                                        const std::optional<GraphicsAdapter>& adapter, Model model);

// The sentence the set-up step logs about the "auto" rule of this machine.
std::string auto_rule_sentence(bool intel_integrated, const std::optional<GraphicsAdapter>& adapter);

}  // namespace qvcam::engine

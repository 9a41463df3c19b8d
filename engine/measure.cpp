/*
 * Measures which engine and model pairs work on this machine and how fast, once per EngineState,
 * and turns the result into the bench JSON and the "auto" engine order. engine_status picks the
 * pairs with measurement_pairs, times each through measure_pair and caches the EngineStatus in
 * state.status. auto_candidates reads those runs, so the order it gives depends on a measurement
 * already made. The lock is taken for each step and each pair, never across the whole measurement.
 */
#include "engine/measure.h"

#include <fmt/format.h>
#include <chrono>
#include <cmath>

#include "platform/unicode_text.h"

namespace qvcam::engine {

// The intel family measures only Balanced: cpu and ovcpu always, and ovgpu only when the setting
// is empty, "auto" or "ovgpu". Any other family measures both models on cpu, and on gpu too unless
// intel_integrated is set and the setting is not "gpu". For example, intel_integrated with "auto"
// gives just the two cpu pairs.
std::vector<PairKey> measurement_pairs(Family family, const std::string& setting, bool intel_integrated) {
  using E = EngineKind;
  if (family == Family::intel) {
    std::vector<PairKey> pairs{{E::cpu, Model::balanced}, {E::ovcpu, Model::balanced}};
    if (setting.empty() || setting == "auto" || setting == "ovgpu")
      pairs.push_back({E::ovgpu, Model::balanced});
    return pairs;
  }
  std::vector<PairKey> pairs;
  if (!intel_integrated || setting == "gpu") {
    pairs.push_back({E::gpu, Model::balanced});
    pairs.push_back({E::gpu, Model::best});
  }
  pairs.push_back({E::cpu, Model::balanced});
  pairs.push_back({E::cpu, Model::best});
  return pairs;
}

namespace {

std::string problem_sentence(EngineKind engine, Model model, const std::string& text) {
  static constexpr const char* engines[] = {"Gpu", "Cpu", "OvCpu", "OvGpu"};
  static constexpr const char* models[] = {"Balanced", "Best", "Modnet"};
  // Each name is looked up by its enum's integer value.
  return fmt::format("{} {}: {}", engines[static_cast<int>(engine)], models[static_cast<int>(model)], text);
}

// Lock held: the pair's mean time of 8 runs after 3 warm-up runs, or its failure.
Result<double> measure_pair(EngineState& state, EngineKind engine, Model model, std::span<const float> input,
                            std::span<float> output) {
  // Nothing is loaded until set_engine_folder has run. Failures are kept by ensure_runtime and
  // session_for, so a pair that failed before fails again at once.
  if (!state.engine_folder) return Error{"engine folder not set"};
  if (auto r = ensure_runtime(state); !r) return r.error();
  auto session = session_for(state, engine, model);
  if (!session) return session.error();
  auto& ort = *state.runtime.ort;
  // Three untimed runs come first, so first-run set-up cost stays out of the mean. Any failed run
  // ends the pair with its error.
  for (int i = 0; i < 3; ++i) {
    if (auto r = run_model(ort, *session, model, input, output); !r) return r.error();
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    if (auto r = run_model(ort, *session, model, input, output); !r) return r.error();
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Multiplying by 0.125 divides by the 8 timed runs: 0.2 s elapsed gives 200 ms × 0.125 = 25 ms a
  // run.
  return elapsed.count() * 1000.0 * 0.125;
}

}  // namespace

EngineStatus engine_status(EngineState& state) {
  {
    std::lock_guard guard(state.lock);
    if (state.status) return *state.status;
  }
  // One input of mid-grey 0.5 values and one output buffer serve every pair.
  std::vector<float> input(kInputValues, 0.5f), output(kMaskValues);
  {
    // Warm-up of the runtime; the pairs below meet its failures again.
    std::lock_guard guard(state.lock);
    if (state.engine_folder && ensure_runtime(state).ok())
      (void)session_for(state, EngineKind::cpu, Model::balanced);
  }
  EngineStatus status;
  {
    std::lock_guard guard(state.lock);
    status.family = state.runtime.family;
    status.openvino_problem = state.runtime.openvino_problem;
  }
  status.intel_integrated = state.probes.intel_integrated();
  std::string setting = state.probes.cut_engine_setting();
  for (auto [engine, model] : measurement_pairs(status.family, setting, status.intel_integrated)) {
    Result<double> ms = Error{};
    {
      // Each pair holds the lock only for its own runs, so anyone waiting on the lock is held up
      // by one pair at most, not by the whole measurement.
      std::lock_guard guard(state.lock);
      ms = measure_pair(state, engine, model, input, output);
    }
    if (ms) {
      status.runs.push_back({model, engine, *ms});
      continue;
    }
    // rfind at position 0 is a starts-with test. A text beginning with kVcRuntimeSentence sets
    // vc_runtime, and that text is still listed as a problem.
    if (ms.error().text.rfind(kVcRuntimeSentence, 0) == 0) status.vc_runtime = true;
    status.problems.push_back(problem_sentence(engine, model, ms.error().text));
  }
  std::lock_guard guard(state.lock);
  state.status = status;
  return status;
}

namespace {

// The texts name files of the install folder, whose path may hold bytes that are not UTF-8: JSON
// text carries each such sequence as U+FFFD.
std::string json_text(const std::string& text) { return text::encode_utf8(text::decode_utf8(text)); }

}  // namespace

nlohmann::ordered_json bench_result(const EngineStatus& status) {
  nlohmann::ordered_json j;
  j["runs"] = nlohmann::ordered_json::array();
  for (const auto& run : status.runs) {
    nlohmann::ordered_json ms =
        std::isfinite(run.ms) ? nlohmann::ordered_json(run.ms) : nlohmann::ordered_json();
    // Each run becomes a three-item array of engine word, model word and milliseconds. A
    // non-finite time becomes null, since JSON has no number for it.
    j["runs"].push_back({engine_word(run.engine), model_word(run.model), ms});
  }
  j["problems"] = nlohmann::ordered_json::array();
  for (const auto& problem : status.problems) j["problems"].push_back(json_text(problem));
  j["vc_runtime"] = status.vc_runtime;
  j["family"] = status.family == Family::microsoft ? nlohmann::ordered_json("microsoft")
                : status.family == Family::intel   ? nlohmann::ordered_json("intel")
                                                   : nlohmann::ordered_json();
  j["openvino_problem"] = status.openvino_problem
                              ? nlohmann::ordered_json(json_text(*status.openvino_problem))
                              : nlohmann::ordered_json();
  j["intel_integrated"] = status.intel_integrated;
  return j;
}

// For the intel family, Best always gets ovcpu then cpu, without looking at any run. Other models
// list ovgpu only when its Balanced mean is under 20 ms, then ovcpu and cpu when they were
// measured. For other families, Balanced goes to cpu alone when the vendor is not 0x10DE and cpu
// Balanced was measured. Otherwise the single fastest gpu or cpu run of this model is chosen: gpu
// at 40 ms against cpu at 90 ms gives {gpu}. No matching run gives an empty list.
std::vector<EngineKind> auto_candidates(const EngineStatus& status,
                                        const std::optional<GraphicsAdapter>& adapter, Model model) {
  using E = EngineKind;
  auto balanced_run = [&](E engine) -> const BenchRun* {
    for (const auto& run : status.runs) {
      if (run.model == Model::balanced && run.engine == engine) return &run;
    }
    return nullptr;
  };
  if (status.family == Family::intel) {
    if (model == Model::best) return {E::ovcpu, E::cpu};
    std::vector<E> list;
    if (auto* run = balanced_run(E::ovgpu); run && run->ms < 20.0) list.push_back(E::ovgpu);
    if (balanced_run(E::ovcpu)) list.push_back(E::ovcpu);
    if (balanced_run(E::cpu)) list.push_back(E::cpu);
    return list;
  }
  bool nvidia = adapter && adapter->vendor_id == 0x10DE;
  if (model == Model::balanced && !nvidia && balanced_run(E::cpu)) return {E::cpu};
  const BenchRun* fastest = nullptr;
  for (const auto& run : status.runs) {
    if (run.model != model || (run.engine != E::gpu && run.engine != E::cpu)) continue;
    if (!fastest || run.ms < fastest->ms) fastest = &run;
  }
  if (!fastest) return {};
  return {fastest->engine};
}

std::string auto_rule_sentence(bool intel_integrated, const std::optional<GraphicsAdapter>& adapter) {
  // intel_integrated is checked before the adapter, so a missing adapter prints an empty name
  // here.
  if (intel_integrated) {
    return fmt::format(
        "graphics chip: {} (Intel integrated graphics): Auto uses OpenVINO (the graphics chip, then the "
        "processor) "
        "when it works, the processor otherwise",
        adapter ? adapter->name : "");
  }
  if (!adapter)
    return "graphics chip: unknown: Auto runs Balanced on the processor, Best on the faster engine as "
           "measured";
  if (adapter->vendor_id == 0x10DE) {
    return fmt::format("graphics chip: {} (NVIDIA): Auto runs the cut-out on the faster engine as measured",
                       adapter->name);
  }
  return fmt::format(
      "graphics chip: {} (vendor {:04x}, not NVIDIA): Auto runs Balanced on the processor, Best on the "
      "faster engine "
      "as measured",
      adapter->name, adapter->vendor_id);
}

}  // namespace qvcam::engine

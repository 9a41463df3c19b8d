/*
 * Loads the model runtime once per `EngineState`, keeps one session for each engine and model
 * pair, and turns a picture into a float mask. `cut_out_into` prepares the model input without the
 * lock. Then, under `state.lock`, it makes sure the runtime is loaded, fetches or builds the
 * session, runs the model and copies the picture's rows of the mask out. Both runtime loading and
 * session building remember a failure, so neither is tried again for the life of that state.
 * `cut_out_by_device` runs one explicit engine, or tries the "auto" candidates in order. Each
 * machine dependency comes through `EngineProbes`, which `system_probes` fills with the real
 * checks.
 */
#include "engine/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/settings_store.h"
#include "engine/probes.h"
#include "platform/environment.h"
#include "platform/log.h"

// The runtime is loaded once and kept to the end of the process, with its environment and the
// allocations it makes for itself: not leaks for the sanitizer's count.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace qvcam::engine {
namespace fs = std::filesystem;

namespace {

// Gives nothing when LOCALAPPDATA is unset or empty, or when the folder cannot be made. The ovgpu
// options then go without `cache_dir`. Errors go to `ec`, so nothing throws.
std::optional<fs::path> ovcache_folder() {
  auto local = env::get("LOCALAPPDATA");
  if (!local || local->empty()) return std::nullopt;
  fs::path folder = fs::path(*local) / kAppIdentifier / "ovcache";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

// A path that cannot be checked counts as missing instead of throwing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

// Keeps the low 16 bits of the loader's code: 0x12340056 shows as 86.
std::string loader_text(const Error& e) {
  return "(Windows error " + std::to_string(e.code & 0xffff) + ": " + e.text + ")";
}

EngineProbes system_probes() {
  EngineProbes p;
  p.vc_runtime_problem = [] { return check_vc_runtime(); };
  p.cut_engine_setting = read_cut_engine_setting;
  p.intel_integrated = has_intel_integrated_graphics;
  p.threads = [] { return cut_engine_threads(); };
  p.ovcache_folder = ovcache_folder;
  p.load_library = dynamic_library::load;
  p.bind = [](dynamic_library::Handle h) { return bind_onnx_runtime(h, "qvcam"); };
  return p;
}

EngineState::EngineState(EngineProbes p) : probes(std::move(p)) {}

EngineState::~EngineState() {
  // The process's own state lives until exit; test states give their sessions back.
  if (!runtime.ort) return;
  // Each cached session goes back to the runtime. Failed pairs hold only texts and need no
  // release.
  for (auto& [key, session] : sessions) runtime.ort->release_session(session);
}

EngineState& engine_state() {
  // Never deleted, so this state's destructor never runs and its sessions are never released at
  // exit.
  static auto* state = new EngineState(system_probes());
  return *state;
}

void set_engine_folder(EngineState& state, const fs::path& folder) {
  // Taken under the lock so a running cut-out never reads the folder mid-change. A runtime or
  // sessions already loaded stay as they are.
  std::lock_guard guard(state.lock);
  state.engine_folder = folder;
}

// A missing folder, an unreadable file, a non-object or a non-string value all give "", which
// `load_runtime` treats like "auto".
std::string read_cut_engine_setting() {
  auto folder = core::settings_folder();
  if (!folder) return "";
  auto value = core::read_json_file(*folder / "settings.json");
  if (!value || !value->is_object()) return "";
  auto it = value->find("qvcam.cutEngine");
  if (it == value->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Result<LoadedRuntime> load_runtime(const fs::path& folder, const EngineProbes& probes) {
  if (auto problem = probes.vc_runtime_problem()) return Error{*problem};
  std::string setting = probes.cut_engine_setting();
  // With "gpu" or "cpu" the Intel attempt is skipped. With "" or "auto" it is tried only when the
  // probe finds Intel integrated graphics.
  bool intel_preferred = setting == "ovcpu" || setting == "ovgpu" ||
                         ((setting.empty() || setting == "auto") && probes.intel_integrated());
  std::optional<std::string> openvino_problem;
  if (intel_preferred) {
    fs::path dll = folder / kOpenVinoFolder / kRuntimeFile;
    if (!file_exists(dll)) {
      openvino_problem = dll.string() + " is missing";
    } else if (auto lib = probes.load_library(dll.string()); !lib) {
      openvino_problem =
          std::string("OpenVINO's ") + kRuntimeFile + " could not be loaded " + loader_text(lib.error());
    } else if (auto ort = probes.bind(*lib); !ort) {
      openvino_problem =
          std::string("OpenVINO's ") + kRuntimeFile + " could not be started: " + ort.error().text;
    } else {
      return LoadedRuntime{Family::intel, std::nullopt, *ort};
    }
  }
  fs::path dll = folder / kRuntimeFile;
  if (!file_exists(dll)) return Error{dll.string() + " is missing"};
  // DirectML has no Linux build: its file never exists here, and the step is skipped.
  auto lib = probes.load_library(dll.string());
  if (!lib) return Error{std::string(kRuntimeFile) + " could not be loaded " + loader_text(lib.error())};
  auto ort = probes.bind(*lib);
  if (!ort) return Error{std::string(kRuntimeFile) + " could not be loaded: " + ort.error().text};
  return LoadedRuntime{Family::microsoft, openvino_problem, *ort};
}

Result<void> ensure_runtime(EngineState& state) {
  auto& rt = state.runtime;
  // Untried becomes loaded or failed just once. A failed load returns the same text on every later
  // call until the state is rebuilt. The caller must hold `state.lock` and have `engine_folder`
  // set, since it is dereferenced.
  if (rt.state == RuntimeState::State::untried) {
    auto loaded = load_runtime(*state.engine_folder, state.probes);
    if (loaded) {
      rt.state = RuntimeState::State::loaded;
      rt.family = loaded->family;
      rt.openvino_problem = loaded->openvino_problem;
      rt.ort = loaded->ort;
    } else {
      rt.state = RuntimeState::State::failed;
      rt.failure = loaded.error().text;
    }
  }
  if (rt.state == RuntimeState::State::failed) return Error{rt.failure};
  return {};
}

fs::path model_path(const fs::path& folder, Model model) {
  static constexpr const char* files[] = {"selfie_segmenter.onnx", "selfie_multiclass_256x256.onnx",
                                          "modnet.onnx"};
  // Indexed by the Model's integer value, so this list follows the enum's order.
  return folder / "engine" / files[static_cast<int>(model)];
}

Result<OrtRuntime::Session> build_session(OrtRuntime& ort, const EngineProbes& probes, const fs::path& folder,
                                          bool intel_build, EngineKind engine, Model model) {
  auto created = ort.create_options();
  if (!created) return created.error();
  auto options = *created;
  OptionsRelease release{ort, options};

  // The runtime family decides which engines can be built at all. Asking for the other family's
  // engine gives a text that asks for a restart, and builds no session.
  if (engine == EngineKind::gpu) {
    if (intel_build) {
      return Error{
          "the Graphics chip engine (DirectML) is in Microsoft's runtime: restart Brindlemoss Cam to use it"};
    }
    if (auto r = ort.disable_mem_pattern(options); !r) return r.error();
    if (auto r = ort.set_sequential(options); !r) return r.error();
    if (auto r = ort.append_directml(options, 0); !r) return r.error();
  }
  if ((engine == EngineKind::ovcpu || engine == EngineKind::ovgpu) && !intel_build) {
    return Error{"OpenVINO needs Intel's runtime: restart Brindlemoss Cam to use it"};
  }
  // The cpu and ovcpu engines get the probed thread count, with spinning off in both thread pools.
  if (engine == EngineKind::cpu || engine == EngineKind::ovcpu) {
    if (auto r = ort.set_intra_op_threads(options, static_cast<int>(probes.threads())); !r) return r.error();
    if (auto r = ort.add_config_entry(options, "session.intra_op.allow_spinning", "0"); !r) return r.error();
    if (auto r = ort.add_config_entry(options, "session.inter_op.allow_spinning", "0"); !r) return r.error();
  }
  if (engine == EngineKind::cpu)
    (void)ort.append_cpu(options, false);  // a refusal leaves the default provider
  if (engine == EngineKind::ovcpu) {
    OrtRuntime::Config config{{"device_type", "CPU"}, {"num_of_threads", std::to_string(probes.threads())}};
    if (auto r = ort.append_openvino(options, config); !r) return r.error();
  }
  if (engine == EngineKind::ovgpu) {
    OrtRuntime::Config config{{"device_type", "GPU"}, {"precision", "FP16"}};
    if (auto cache = probes.ovcache_folder()) config.emplace_back("cache_dir", cache->string());
    if (auto r = ort.append_openvino(options, config); !r) return r.error();
  }
  fs::path file = model_path(folder, model);
  // The model file is checked only after the provider options are set, so a provider fault is
  // reported ahead of a missing file.
  if (!file_exists(file)) return Error{"File at `" + file.string() + "` does not exist"};
  return ort.create_session(options, file.string());
}

Result<OrtRuntime::Session> session_for(EngineState& state, EngineKind engine, Model model) {
  PairKey key{engine, model};
  // Failures are looked up before sessions, so a pair that failed once returns its stored text
  // without a rebuild. The caller must hold the lock with the runtime loaded.
  if (auto it = state.failures.find(key); it != state.failures.end()) return Error{it->second};
  if (auto it = state.sessions.find(key); it != state.sessions.end()) return it->second;
  auto built = build_session(*state.runtime.ort, state.probes, *state.engine_folder,
                             state.runtime.family == Family::intel, engine, model);
  if (!built) {
    state.failures[key] = built.error().text;
    return built.error();
  }
  state.sessions[key] = *built;
  return *built;
}

Result<void> run_model(OrtRuntime& ort, OrtRuntime::Session session, Model model,
                       std::span<const float> input, std::span<float> mask) {
  // The caller's input is copied, and `v * 2 - 1` maps 0 to -1, 0.5 to 0 and 1 to 1 for every
  // model but balanced.
  std::vector<float> copy(input.begin(), input.end());
  if (model != Model::balanced) {
    for (float& v : copy) v = v * 2.0f - 1.0f;
  }
  // The best model gives 6 class scores per mask value, while the others give one.
  const size_t needed = model == Model::best ? kMaskValues * 6 : kMaskValues;
  std::optional<std::string> short_output;
  auto ran = ort.run(session, copy, [&](const OutputView& out) {
    if (!out.floats || out.count < needed) {
      // Nothing past the output is read: a short or non-float output is a text, not a mask.
      short_output = "the model's first output holds " + std::to_string(out.count) +
                     (out.floats ? " 32-bit floats" : " values that are not 32-bit floats") + " where " +
                     std::to_string(needed) + " 32-bit floats are needed";
      return;
    }
    if (model == Model::best) {
      // A softmax over the six scores, with the maximum subtracted so `exp` cannot overflow. The
      // mask is 1 minus class 0's share: six equal scores give 1 - 1/6, about 0.833.
      for (size_t p = 0; p < kMaskValues; ++p) {
        const float* s = out.floats + 6 * p;
        float m = std::numeric_limits<float>::lowest();
        for (int k = 0; k < 6; ++k) m = std::max(m, s[k]);
        float e[6], sum = 0;
        for (int k = 0; k < 6; ++k) e[k] = std::exp(s[k] - m);
        for (int k = 0; k < 6; ++k) sum += e[k];
        mask[p] = 1.0f - e[0] / sum;
      }
    } else {
      std::memcpy(mask.data(), out.floats, kMaskValues * sizeof(float));
    }
  });
  // A failed run is reported ahead of a short output.
  if (!ran) return ran;
  if (short_output) return Error{*short_output};
  return {};
}

nlohmann::ordered_json to_json(const CutoutResult& r) {
  // `ordered_json` keeps the keys in this order in both the command's answer and the scheme's
  // header.
  nlohmann::ordered_json j;
  j["device"] = engine_word(r.engine);
  j["model"] = model_word(r.model);
  j["mask_w"] = r.mask_w;
  j["mask_h"] = r.mask_h;
  j["prep_ms"] = r.prep_ms;
  j["model_ms"] = r.model_ms;
  return j;
}

CutoutBuffer& cutout_buffer_descriptor() {
  // One for the process: `cutout_buffer` sets its base and `cut_out` reads it.
  static CutoutBuffer buffer;
  return buffer;
}

Result<void> prepare_model_input(const Picture& picture, std::span<const std::byte> area,
                                 std::span<float> input) {
  // With a letterbox, the picture's rows go in after `kLetterboxTop` rows, and everything before
  // and after them is filled with 0.5. Without one, the picture fills the whole square.
  if (input.size() < kInputValues) return Error{"the output is too small"};
  const size_t rows = picture.letterbox ? kLetterboxRows : kInputSide;
  // The picture is prepared straight into the model input; a letterbox's bands around it are 0.5.
  const size_t band = picture.letterbox ? kLetterboxTop * kInputSide * 3 : 0;
  if (auto prepared = prepare_picture_into(picture, area, rows, input.subspan(band)); !prepared)
    return prepared;
  if (picture.letterbox) {
    std::fill(input.begin(), input.begin() + static_cast<ptrdiff_t>(band), 0.5f);
    std::fill(input.begin() + static_cast<ptrdiff_t>(band + rows * kInputSide * 3),
              input.begin() + static_cast<ptrdiff_t>(kInputValues), 0.5f);
  }
  return {};
}

Result<CutoutResult> cut_out_into(EngineState& state, const Picture& picture, std::span<const std::byte> area,
                                  std::span<std::byte> mask_area, EngineKind engine, Model model) {
  using Clock = std::chrono::steady_clock;
  // Preparation runs before the lock is taken, so one picture can be prepared while another's
  // model runs. `model_ms` therefore includes waiting for the lock and any runtime load or session
  // build.
  auto start = Clock::now();
  const size_t rows = picture.letterbox ? kLetterboxRows : kInputSide;
  // Left uninitialised. `prepare_model_input` writes the bands and the picture's rows between
  // them.
  auto values = std::make_unique_for_overwrite<float[]>(kInputValues);
  std::span<float> input(values.get(), kInputValues);
  if (auto prepared = prepare_model_input(picture, area, input); !prepared) return prepared.error();
  auto prepared_at = Clock::now();
  std::vector<float> mask(kMaskValues);
  {
    std::lock_guard guard(state.lock);
    // Checked under the same lock that `set_engine_folder` writes under.
    if (!state.engine_folder) return Error{"engine folder not set"};
    if (auto r = ensure_runtime(state); !r) return r.error();
    auto session = session_for(state, engine, model);
    if (!session) return session.error();
    if (auto r = run_model(*state.runtime.ort, *session, model, input, mask); !r) return r.error();
  }
  auto end = Clock::now();
  // Only the picture's rows of the mask are copied out: from row `kLetterboxTop` onward with a
  // letterbox, or the whole square without one.
  const size_t first_row = picture.letterbox ? kLetterboxTop : 0;
  const size_t bytes = rows * kInputSide * sizeof(float);
  if (mask_area.size() < bytes) return Error{"the mask area is too small"};
  // Little-endian floats on every machine the program runs on.
  std::memcpy(mask_area.data(), mask.data() + first_row * kInputSide, bytes);
  CutoutResult result;
  result.engine = engine;
  result.model = model;
  result.mask_h = static_cast<int>(rows);
  result.prep_ms = std::chrono::duration<double, std::milli>(prepared_at - start).count();
  result.model_ms = std::chrono::duration<double, std::milli>(end - prepared_at).count();
  return result;
}

Result<CutoutResult> cut_out(EngineState& state, const CutoutBuffer& buffer, const Picture& picture,
                             EngineKind engine, Model model) {
  // Null until `cutout_buffer` has made the buffer. The first `kMaskAreaBytes` are the mask and
  // the rest is the picture area.
  std::byte* base = buffer.base.load(std::memory_order_acquire);
  if (!base) return Error{"no cut-out buffer yet"};
  std::span<std::byte> all(base, buffer.size);
  return cut_out_into(state, picture, all.subspan(kMaskAreaBytes), all.first(kMaskAreaBytes), engine, model);
}

Result<CutoutResult> cut_out_by_device(Device device, Model model, const Candidates& candidates,
                                       const std::function<Result<CutoutResult>(EngineKind)>& one) {
  // An explicit device runs its one engine with no fallback. "auto" tries each candidate in order
  // and returns the first success. An empty list gives `kNoEngine`, and when every candidate
  // fails, only the last one's text comes back.
  if (device != Device::automatic) return one(engine_of(device));
  auto list = candidates(model);
  if (list.empty()) return Error{kNoEngine};
  std::string last;
  for (EngineKind engine : list) {
    auto r = one(engine);
    if (r) return r;
    last = r.error().text;
  }
  return Error{last};
}

}  // namespace qvcam::engine

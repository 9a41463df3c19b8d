#pragma once
// The background-cut engine: one process-wide state behind one lock (engine folder, the one
// runtime load, sessions and build failures per engine and model), the model run and the
// cut-out of one picture.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/onnx_runtime.h"
#include "engine/picture.h"
#include "platform/dynamic_library.h"
#include "platform/result.h"

namespace qvcam::engine {

// The runtime file in the engine folder and in "engine-openvino".
inline constexpr const char* kRuntimeFile = "libonnxruntime.so.1";
inline constexpr const char* kDirectMlFile = "DirectML.dll";
inline constexpr const char* kOpenVinoFolder = "engine-openvino";

enum class Family : uint8_t { microsoft = 0, intel = 1, none = 2 };

// What the engine asks of the machine and the runtime files; tests hand in their own.
struct EngineProbes {
  std::function<std::optional<std::string>()> vc_runtime_problem;
  std::function<std::string()> cut_engine_setting;
  std::function<bool()> intel_integrated;
  std::function<unsigned()> threads;
  std::function<std::optional<std::filesystem::path>()> ovcache_folder;
  std::function<Result<dynamic_library::Handle>(const std::string& path)> load_library;
  std::function<Result<std::shared_ptr<OrtRuntime>>(dynamic_library::Handle)> bind;
};
// The machine's own answers.
EngineProbes system_probes();

struct RuntimeState {
  enum class State { untried, loaded, failed } state = State::untried;
  std::string failure;
  Family family = Family::none;
  std::optional<std::string> openvino_problem;
  std::shared_ptr<OrtRuntime> ort;
};

struct BenchRun {
  Model model;
  EngineKind engine;
  double ms;
};

struct EngineStatus {
  std::vector<BenchRun> runs;
  std::vector<std::string> problems;
  std::optional<std::string> openvino_problem;
  bool vc_runtime = false;
  bool intel_integrated = false;
  Family family = Family::none;
};

using PairKey = std::pair<EngineKind, Model>;

// Every field is read and written only while `lock` is held.
struct EngineState {
  explicit EngineState(EngineProbes probes);
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  std::mutex lock;
  std::optional<std::filesystem::path> engine_folder;
  RuntimeState runtime;
  std::optional<EngineStatus> status;
  std::map<PairKey, OrtRuntime::Session> sessions;
  std::map<PairKey, std::string> failures;
  EngineProbes probes;
};

// The process's engine, with the machine's probes.
EngineState& engine_state();

// The set-up step's write of the engine folder. Takes the lock.
void set_engine_folder(EngineState& state, const std::filesystem::path& folder);

// The cut-engine setting in settings.json, or the empty text.
std::string read_cut_engine_setting();

struct LoadedRuntime {
  Family family;
  std::optional<std::string> openvino_problem;
  std::shared_ptr<OrtRuntime> ort;
};
// A failed library load as the load texts give it: "(Windows error <code>: <message>)".
std::string loader_text(const Error& e);
Result<LoadedRuntime> load_runtime(const std::filesystem::path& folder, const EngineProbes& probes);
// Lock held: loads once per state, then answers the kept outcome.
Result<void> ensure_runtime(EngineState& state);
// Lock held, runtime loaded: the cached session, the kept failure, or a new build.
Result<OrtRuntime::Session> session_for(EngineState& state, EngineKind engine, Model model);
Result<OrtRuntime::Session> build_session(OrtRuntime& ort, const EngineProbes& probes,
                                          const std::filesystem::path& folder, bool intel_build,
                                          EngineKind engine, Model model);
// The model file of each model in "<folder>/engine".
std::filesystem::path model_path(const std::filesystem::path& folder, Model model);

// Runs one model input (196,608 values) into `mask` (65,536 values).
Result<void> run_model(OrtRuntime& ort, OrtRuntime::Session session, Model model,
                       std::span<const float> input, std::span<float> mask);

struct CutoutResult {
  EngineKind engine = EngineKind::cpu;
  Model model = Model::balanced;
  int mask_w = 256;
  int mask_h = 256;
  double prep_ms = 0;
  double model_ms = 0;
};
nlohmann::ordered_json to_json(const CutoutResult& result);

// The "qvcam-cutout" buffer: the mask area, then the picture area.
inline constexpr size_t kMaskAreaBytes = 262144;
inline constexpr size_t kPictureAreaBytes = 8294400;
inline constexpr size_t kCutoutBufferBytes = kMaskAreaBytes + kPictureAreaBytes;
inline constexpr const char* kCutoutBufferKind = "qvcam-cutout";
struct CutoutBuffer {
  std::atomic<std::byte*> base{nullptr};
  size_t size = kCutoutBufferBytes;
};
CutoutBuffer& cutout_buffer_descriptor();

// The model's input for `picture`: 256 rows of 256 RGB values in [0, 1]; a letterboxed picture
// fills rows 56 to 199 and the bands above and below are 0.5.
Result<void> prepare_model_input(const Picture& picture, std::span<const std::byte> area,
                                 std::span<float> input);

// One cut-out with one engine: pre-processing of `area`, the model run under the lock, and on
// success the mask rows copied into `mask_area` (little-endian floats, 1,024 bytes a row).
Result<CutoutResult> cut_out_into(EngineState& state, const Picture& picture, std::span<const std::byte> area,
                                  std::span<std::byte> mask_area, EngineKind engine, Model model);
// The same over the shared buffer; "no cut-out buffer yet" before it exists.
Result<CutoutResult> cut_out(EngineState& state, const CutoutBuffer& buffer, const Picture& picture,
                             EngineKind engine, Model model);

// The candidate engines of "auto" for a model.
using Candidates = std::function<std::vector<EngineKind>(Model)>;
// An explicit device once; "auto" each candidate in turn until one succeeds.
Result<CutoutResult> cut_out_by_device(Device device, Model model, const Candidates& candidates,
                                       const std::function<Result<CutoutResult>(EngineKind)>& one);

inline constexpr const char* kNoEngine = "no native engine works on this PC";

}  // namespace qvcam::engine

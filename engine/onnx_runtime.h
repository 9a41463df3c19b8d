#pragma once
// One small wrapper over the ONNX Runtime C API, so that the engine speaks in results and texts
// and a recording stand-in can take the runtime's place in tests. Every failure is the runtime's
// own error text.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/result.h"

namespace qvcam::engine {

// The C API version the engine is written against.
inline constexpr unsigned kOrtApiVersion = 29;

// Output 0 of a run, as the runtime holds it. `floats` is set only for a 32-bit float tensor.
struct OutputView {
  int element_type = 0;  // ONNX element type number (1 = 32-bit float)
  size_t count = 0;      // number of values
  const float* floats = nullptr;
};

inline constexpr int kFloatElement = 1;

class OrtRuntime {
 public:
  using Options = void*;
  using Session = void*;
  using Config = std::vector<std::pair<std::string, std::string>>;

  virtual ~OrtRuntime() = default;
  virtual Result<Options> create_options() = 0;
  virtual void release_options(Options options) = 0;
  virtual Result<void> disable_mem_pattern(Options options) = 0;
  virtual Result<void> set_sequential(Options options) = 0;
  virtual Result<void> set_intra_op_threads(Options options, int threads) = 0;
  virtual Result<void> add_config_entry(Options options, const std::string& key,
                                        const std::string& value) = 0;
  virtual Result<void> append_directml(Options options, int device) = 0;
  virtual Result<void> append_cpu(Options options, bool arena) = 0;
  virtual Result<void> append_openvino(Options options, const Config& provider_options) = 0;
  virtual Result<Session> create_session(Options options, const std::string& model_path) = 0;
  virtual void release_session(Session session) = 0;
  // Runs `session` with `input` as its first input, shaped [1, 256, 256, 3], and shows output 0
  // to `take` while it is alive.
  virtual Result<void> run(Session session, std::span<float> input,
                           const std::function<void(const OutputView&)>& take) = 0;
};

// Releases session options when a build ends, on every road out of it.
struct OptionsRelease {
  OrtRuntime& ort;
  OrtRuntime::Options options;
  ~OptionsRelease() { ort.release_options(options); }
};

// Binds the runtime inside an already loaded library: its API entry, API version 29 and an
// environment named `log_id`. The error is the binding's own text.
Result<std::shared_ptr<OrtRuntime>> bind_onnx_runtime(dynamic_library::Handle library,
                                                      const std::string& log_id);

}  // namespace qvcam::engine

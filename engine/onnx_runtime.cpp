/*
 * Implements OrtRuntime over the ONNX Runtime C API found in an already loaded library.
 * bind_onnx_runtime resolves OrtGetApiBase, asks for API version kOrtApiVersion, creates one
 * environment and looks up the processor provider entry, then hands back a CApiRuntime that holds
 * these. Each CApiRuntime call turns the OrtStatus it gets into a Result carrying the runtime's
 * message. A session is built in this order: create_options, the option and provider calls,
 * create_session, then release_options. Runs use the session until release_session frees it.
 */
#include "engine/onnx_runtime.h"

#include <onnxruntime_c_api.h>

#include <array>

#include "platform/environment.h"

namespace qvcam::engine {
namespace {

// The runtime's Linux build starts a telemetry thread with its first environment, keeps records
// in the user's cache folder for sending out, and never stops that thread: at a normal process
// exit (the OpenVINO test mode ends so) it reads what the exit has already freed. It is switched
// off before the program has a thread of its own, unless the user set the switch.
[[maybe_unused]] const bool runtime_telemetry_off = [] {
  // This runs once while the file's statics are initialised; the bool exists only to hold the
  // call. A value the user already set is kept.
  if (!env::get("ORT_DISABLE_TELEMETRY")) env::set("ORT_DISABLE_TELEMETRY", "1");
  return true;
}();

// The DirectML provider's table as the runtime hands it out; only its first entry is used.
struct DmlApi {
  // Only the first slot is declared, so the cast in append_directml reads just that entry of the
  // table.
  OrtStatus*(ORT_API_CALL* append_dml)(OrtSessionOptions* options, int device_id);
};

using AppendCpu = OrtStatus*(ORT_API_CALL*)(OrtSessionOptions*, int);

// A Session handle points to one of these. It holds the runtime's session plus its first input
// name and every output name, copied into strings once at build so that run needs no name queries.
struct BoundSession {
  OrtSession* session = nullptr;
  std::string input;
  std::vector<std::string> outputs;
};

class CApiRuntime final : public OrtRuntime {
 public:
  // env may be null, with env_problem holding the reason. create_session then returns that text
  // instead of building.
  CApiRuntime(const OrtApi* api, OrtEnv* env, std::string env_problem, AppendCpu cpu_entry)
      : api_(api), env_(env), env_problem_(std::move(env_problem)), append_cpu_(cpu_entry) {}
  // The environment stays: a runtime is bound once per process and never unloaded.

  Result<Options> create_options() override {
    OrtSessionOptions* options = nullptr;
    if (auto r = check(api_->CreateSessionOptions(&options)); !r) return r.error();
    return static_cast<Options>(options);
  }
  void release_options(Options options) override { api_->ReleaseSessionOptions(opts(options)); }
  Result<void> disable_mem_pattern(Options options) override {
    return check(api_->DisableMemPattern(opts(options)));
  }
  Result<void> set_sequential(Options options) override {
    return check(api_->SetSessionExecutionMode(opts(options), ORT_SEQUENTIAL));
  }
  Result<void> set_intra_op_threads(Options options, int threads) override {
    return check(api_->SetIntraOpNumThreads(opts(options), threads));
  }
  Result<void> add_config_entry(Options options, const std::string& key, const std::string& value) override {
    return check(api_->AddSessionConfigEntry(opts(options), key.c_str(), value.c_str()));
  }
  Result<void> append_directml(Options options, int device) override {
    const void* table = nullptr;
    // The table is requested with the compiled-in ORT_API_VERSION. A null table returned with a
    // success status is reported separately.
    if (auto r = check(api_->GetExecutionProviderApi("DML", ORT_API_VERSION, &table)); !r) return r;
    if (!table) return Error{"the runtime offers no DirectML interface"};
    return check(static_cast<const DmlApi*>(table)->append_dml(opts(options), device));
  }
  Result<void> append_cpu(Options options, bool arena) override {
    if (!append_cpu_) return Error{"the runtime offers no processor provider entry"};
    return check(append_cpu_(opts(options), arena ? 1 : 0));
  }
  Result<void> append_openvino(Options options, const Config& provider_options) override {
    // keys and values point into provider_options' own strings, which outlive the call.
    // keys.size() gives the number of pairs.
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : provider_options) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    return check(api_->SessionOptionsAppendExecutionProvider_OpenVINO_V2(opts(options), keys.data(),
                                                                         values.data(), keys.size()));
  }
  Result<Session> create_session(Options options, const std::string& model_path) override {
    if (!env_) return Error{env_problem_};
    OrtSession* session = nullptr;
    if (auto r = check(api_->CreateSession(env_, model_path.c_str(), opts(options), &session)); !r)
      return r.error();
    // The unique_ptr frees the BoundSession if naming fails. On success, release() hands it to the
    // caller as the Session handle, which release_session deletes.
    auto bound = std::make_unique<BoundSession>();
    bound->session = session;
    OrtAllocator* allocator = nullptr;
    size_t outputs = 0;
    // The names are read in an immediately run lambda so every failure reaches one place, which
    // releases the runtime session before returning the error.
    auto named = [&]() -> Result<void> {
      if (auto r = check(api_->GetAllocatorWithDefaultOptions(&allocator)); !r) return r;
      auto name_of = [&](bool input, size_t i, std::string& out) -> Result<void> {
        char* name = nullptr;
        auto status = input ? api_->SessionGetInputName(session, i, allocator, &name)
                            : api_->SessionGetOutputName(session, i, allocator, &name);
        if (auto r = check(status); !r) return r;
        out = name;
        // The name is copied before being freed by the allocator that made it. A failure to free
        // is released and otherwise ignored.
        if (OrtStatus* freed = api_->AllocatorFree(allocator, name)) api_->ReleaseStatus(freed);
        return {};
      };
      // Only input 0 is named, since run feeds exactly one input.
      if (auto r = name_of(true, 0, bound->input); !r) return r;
      if (auto r = check(api_->SessionGetOutputCount(session, &outputs)); !r) return r;
      bound->outputs.resize(outputs);
      for (size_t i = 0; i < outputs; ++i) {
        if (auto r = name_of(false, i, bound->outputs[i]); !r) return r;
      }
      return {};
    }();
    if (!named) {
      api_->ReleaseSession(session);
      return named.error();
    }
    return static_cast<Session>(bound.release());
  }
  void release_session(Session session) override {
    auto* bound = static_cast<BoundSession*>(session);
    if (!bound) return;
    api_->ReleaseSession(bound->session);
    delete bound;
  }
  Result<void> run(Session session, std::span<float> input,
                   const std::function<void(const OutputView&)>& take) override {
    auto* bound = static_cast<BoundSession*>(session);
    if (bound->outputs.empty()) return Error{"the model has no output"};
    OrtMemoryInfo* memory = nullptr;
    // The memory info marks the caller's buffer as processor memory. The tensor wraps `input` in
    // place, so it must hold 1 × 256 × 256 × 3 = 196,608 floats and stay alive through Run.
    if (auto r = check(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)); !r)
      return r;
    const std::array<int64_t, 4> shape{1, 256, 256, 3};
    OrtValue* tensor = nullptr;
    auto made = check(api_->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size_bytes(),
                                                           shape.data(), shape.size(),
                                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &tensor));
    // The tensor no longer needs the memory info once created, so it is released before the error
    // check.
    api_->ReleaseMemoryInfo(memory);
    if (!made) return made;
    const char* input_name = bound->input.c_str();
    std::vector<const char*> output_names;
    for (const auto& n : bound->outputs) output_names.push_back(n.c_str());
    std::vector<OrtValue*> outputs(output_names.size(), nullptr);
    // Every output is requested so that each can be released below, but only outputs[0] is read.
    auto ran = check(api_->Run(bound->session, nullptr, &input_name, &tensor, 1, output_names.data(),
                               output_names.size(), outputs.data()));
    api_->ReleaseValue(tensor);
    // take sees output 0 while it is alive. view.floats points into memory that the loop below
    // releases, so take must copy whatever it keeps.
    auto result = ran.ok() ? read_output(outputs[0], take) : ran;
    for (auto* v : outputs) {
      if (v) api_->ReleaseValue(v);
    }
    return result;
  }

 private:
  static OrtSessionOptions* opts(Options o) { return static_cast<OrtSessionOptions*>(o); }

  // A null status means success. The message is copied into the Error before the status is
  // released.
  Result<void> check(OrtStatus* status) const {
    if (!status) return {};
    Error e{api_->GetErrorMessage(status)};
    api_->ReleaseStatus(status);
    return e;
  }

  // count is the product of the shape's dimensions, e.g. [1, 256, 256, 1] gives 65,536. For a
  // non-float type, take gets the type and count with floats left null.
  Result<void> read_output(OrtValue* value, const std::function<void(const OutputView&)>& take) const {
    if (!value) return Error{"the model gave no first output"};
    int is_tensor = 0;
    if (auto r = check(api_->IsTensor(value, &is_tensor)); !r) return r;
    if (!is_tensor) return Error{"the model's first output is not a tensor"};
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto r = check(api_->GetTensorTypeAndShape(value, &info)); !r) return r;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t count = 0;
    auto described = check(api_->GetTensorElementType(info, &type));
    if (described) described = check(api_->GetTensorShapeElementCount(info, &count));
    // The shape info is released before either failure is returned.
    api_->ReleaseTensorTypeAndShapeInfo(info);
    if (!described) return described;
    OutputView view{static_cast<int>(type), count, nullptr};
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      void* data = nullptr;
      if (auto r = check(api_->GetTensorMutableData(value, &data)); !r) return r;
      view.floats = static_cast<const float*>(data);
    }
    take(view);
    return {};
  }

  const OrtApi* api_;
  OrtEnv* env_;
  std::string env_problem_;
  AppendCpu append_cpu_;
};

}  // namespace

Result<std::shared_ptr<OrtRuntime>> bind_onnx_runtime(dynamic_library::Handle library,
                                                      const std::string& log_id) {
  using GetApiBase = const OrtApiBase*(ORT_API_CALL*)();
  auto get_base = reinterpret_cast<GetApiBase>(dynamic_library::symbol(library, "OrtGetApiBase"));
  if (!get_base) return Error{"the library exports no OrtGetApiBase"};
  const OrtApiBase* base = get_base();
  if (!base) return Error{"OrtGetApiBase answered nothing"};
  // GetApi answers null when the library lacks this API version. The error then names the
  // library's own version string if it gives one.
  const OrtApi* api = base->GetApi(kOrtApiVersion);
  if (!api) {
    const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
    return Error{"ONNX Runtime " + std::string(version ? version : "of unknown version") +
                 " does not offer API version " + std::to_string(kOrtApiVersion)};
  }
  OrtEnv* env = nullptr;
  std::string env_problem;
  // A failed environment does not fail the binding. Its message is kept, and every later
  // create_session returns it.
  if (OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, log_id.c_str(), &env)) {
    env_problem = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    env = nullptr;
  }
  // This entry may be absent. In that case append_cpu fails with its own text rather than the
  // binding failing.
  auto append_cpu = reinterpret_cast<AppendCpu>(
      dynamic_library::symbol(library, "OrtSessionOptionsAppendExecutionProvider_CPU"));
  return std::shared_ptr<OrtRuntime>(std::make_shared<CApiRuntime>(api, env, env_problem, append_cpu));
}

}  // namespace qvcam::engine

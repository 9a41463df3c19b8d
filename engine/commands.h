#pragma once
// The engine's commands and the cut-out scheme: pages ask for a cut-out through the shared
// buffer (`cutout_run`) or by posting the picture to "qvcutout".
#include <string>

#include "engine/engine.h"
#include "pages/camera/native/shared_buffers.h"
#include "platform/result.h"
#include "platform/webview/host.h"

namespace qvcam::engine {

inline constexpr const char* kCutoutScheme = "qvcutout";

struct CutoutRequest {
  Picture picture;
  Model model = Model::balanced;
  Device device = Device::cpu;
};

// `cutout_run`'s argument check over the three values: the framework's argument error texts.
Result<CutoutRequest> read_cutout_args(const webview::Json& picture, const webview::Json& model,
                                       const webview::Json& device);

// Creates the cut-out buffer once and posts it to the page on every call; null or the web view's
// text. Event-loop thread.
Result<webview::Json> cutout_buffer(camera_page::SharedBufferView& view);

// One checked request as the blocking job runs it: an explicit engine, or "auto" over the
// measured candidates. `one` runs a single engine's cut-out.
Result<CutoutResult> run_cutout_request(EngineState& state, const CutoutRequest& request,
                                        const std::function<Result<CutoutResult>(EngineKind)>& one);

// Command `cutout_run`: the cut-out over the shared buffer. Runs on the blocking pool, where
// waiting for the engine lock and the model holds no asynchronous worker.
Result<webview::Json> cutout_run(const webview::Json& picture, const webview::Json& model,
                                const webview::Json& device);
// Command `cutout_bench` (blocking pool, as `cutout_run`): the engine status as `BenchResult`.
nlohmann::ordered_json cutout_bench();
// "POST /run" with the arguments in the header "Qvcam-Cutout" and the picture area as the body:
// 200 with the mask's floats and the result in "Qvcam-Cutout-Result", 422 with the cut-out's
// text, 400 for a request that carries no readable arguments or too many bytes.
webview::SchemeResponse cutout_scheme_handler(EngineState& state, const webview::SchemeRequest& request);

}  // namespace qvcam::engine

/*
 * Turns a page's cut-out request into a checked `CutoutRequest` and runs it over one of two paths.
 * `read_cutout_args` parses the picture, model and device JSON, and every fault is worded like the
 * web view's own argument errors. `run_cutout_request` then hands the request to
 * `cut_out_by_device`, which gets its "auto" candidates from the engine's measured status.
 * `cutout_run` reads the picture from the process-wide cut-out buffer, which `cutout_buffer` must
 * have created and posted first. `cutout_scheme_handler` takes the picture from the POST body
 * instead and sends the mask back in its own answer.
 */
#include "engine/commands.h"

#include <mutex>

#include "engine/measure.h"
#include "engine/probes.h"
#include "platform/webview/command.h"

namespace qvcam::engine {
namespace {

using webview::Json;

constexpr const char* kCommand = "cutout_run";

// Wraps a fault in the framework's invalid-argument text, so every fault from this file names
// `cutout_run` and the argument's key.
Error arg_error(const std::string& key, const std::string& fault) {
  return Error{webview::detail::invalid_args_text(key, kCommand, fault)};
}

// Writes `out` only for an unsigned JSON number and then returns nothing. Any other value leaves
// `out` untouched and returns a fault: -3 gives "invalid value: integer `-3`, expected u64". When
// no type fault is given, `value_or("")` still returns an engaged optional, so the value is still
// refused.
std::optional<std::string> read_u64(const Json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return std::nullopt;
  }
  if (v.is_number_integer()) return "invalid value: integer `" + v.dump() + "`, expected u64";
  if (v.is_number_float()) return "invalid type: floating point `" + v.dump() + "`, expected u64";
  return webview::detail::json_type_fault(v, "u64").value_or("");
}

Result<Picture> read_picture(const Json& v) {
  if (!v.is_object()) return arg_error("picture", *webview::detail::json_type_fault(v, "struct Picture"));
  Picture p;
  // All four required keys are checked before any is read, so a missing field is reported ahead of
  // a wrong type in an earlier field.
  for (const char* key : {"format", "width", "height", "planes"}) {
    if (!v.contains(key)) return arg_error("picture", std::string("missing field `") + key + "`");
  }
  const Json& format = v["format"];
  if (!format.is_string()) return arg_error("picture", *webview::detail::json_type_fault(format, "a string"));
  p.format = format.get<std::string>();
  if (auto f = read_u64(v["width"], p.width)) return arg_error("picture", *f);
  if (auto f = read_u64(v["height"], p.height)) return arg_error("picture", *f);
  const Json& planes = v["planes"];
  if (!planes.is_array())
    return arg_error("picture", *webview::detail::json_type_fault(planes, "a sequence"));
  // Each plane must be a two-element array of u64, for example [[0,1280],[921600,1280]]. The first
  // bad element stops the read.
  for (const Json& pair : planes) {
    if (!pair.is_array())
      return arg_error("picture", *webview::detail::json_type_fault(pair, "a tuple of size 2"));
    if (pair.size() != 2) {
      return arg_error("picture",
                       "invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
    }
    std::pair<uint64_t, uint64_t> plane;
    if (auto f = read_u64(pair[0], plane.first)) return arg_error("picture", *f);
    if (auto f = read_u64(pair[1], plane.second)) return arg_error("picture", *f);
    p.planes.push_back(plane);
  }
  // `letterbox` is optional: when the key is absent, the value a default-built Picture holds is
  // kept.
  if (auto it = v.find("letterbox"); it != v.end()) {
    if (!it->is_boolean()) return arg_error("picture", *webview::detail::json_type_fault(*it, "a boolean"));
    p.letterbox = it->get<bool>();
  }
  return p;
}

// Called only after a model or device failed to map. A non-string gets the type fault, and a
// string gets the unknown-variant text listing the accepted words.
std::optional<std::string> word_fault(const Json& v, const char* expected) {
  if (!v.is_string()) return webview::detail::json_type_fault(v, "a string");
  return "unknown variant `" + v.get<std::string>() + "`, expected one of " + expected;
}

// Decodes %XX escapes (the page's encodeURIComponent); nothing for a broken escape.
std::optional<std::string> uri_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the '%', so a trailing "%4" gives nothing instead of
    // reading past the text.
    if (i + 2 >= text.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each escape becomes one byte: "%7B" gives 7*16+11 = 123, which is '{'. Multi-byte UTF-8
    // comes out byte by byte in order.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

webview::SchemeResponse text_answer(int status, std::string text) {
  webview::SchemeResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

}  // namespace

// Reads picture, model and device in that order and stops at the first fault, so a request reports
// only one fault. A non-string model or device skips the word lookup and gets `word_fault`'s type
// text.
Result<CutoutRequest> read_cutout_args(const Json& picture, const Json& model, const Json& device) {
  CutoutRequest request;
  auto p = read_picture(picture);
  if (!p) return p.error();
  request.picture = std::move(*p);
  auto m = model.is_string() ? model_from_word(model.get<std::string>()) : std::nullopt;
  if (!m) return arg_error("model", *word_fault(model, "`balanced`, `best`, `modnet`"));
  request.model = *m;
  auto d = device.is_string() ? device_from_word(device.get<std::string>()) : std::nullopt;
  if (!d) return arg_error("device", *word_fault(device, "`auto`, `gpu`, `cpu`, `ovcpu`, `ovgpu`"));
  request.device = *d;
  return request;
}

Result<Json> cutout_buffer(camera_page::SharedBufferView& view) {
  // Made once and never freed, so its base never changes under a running cut-out.
  static std::mutex creating;
  auto& descriptor = cutout_buffer_descriptor();
  {
    std::lock_guard g(creating);
    // The base is stored under the mutex with release, and `cut_out` loads it with acquire, so no
    // cut-out sees a base before the buffer exists. A failed create leaves it null, and the next
    // call tries again.
    if (!descriptor.base.load(std::memory_order_acquire)) {
      auto made = view.create(kCutoutBufferBytes);
      if (!made) return made.error();
      descriptor.base.store(*made, std::memory_order_release);
    }
  }
  // Every call posts the same base and size, so each call gives the page the one buffer. Success
  // answers with JSON null.
  Json additional = {{"kind", kCutoutBufferKind}};
  auto posted =
      view.post(descriptor.base.load(std::memory_order_acquire), kCutoutBufferBytes, additional.dump());
  if (!posted) return posted.error();
  return Json(nullptr);
}

Result<CutoutResult> run_cutout_request(EngineState& state, const CutoutRequest& request,
                                        const std::function<Result<CutoutResult>(EngineKind)>& one) {
  // `cut_out_by_device` calls this only for Device::automatic, so an explicit device never asks
  // `engine_status` for its measurement.
  auto candidates = [&state](Model model) {
    return auto_candidates(engine_status(state), first_graphics_adapter(), model);
  };
  return cut_out_by_device(request.device, request.model, candidates, one);
}

Result<Json> cutout_run(const Json& picture, const Json& model, const Json& device) {
  auto request = read_cutout_args(picture, model, device);
  if (!request) return request.error();
  auto& state = engine_state();
  // `cut_out` splits the shared buffer into the mask area followed by the picture area. Argument
  // and cut-out errors both come back as the command's error.
  auto result = run_cutout_request(state, *request, [&](EngineKind engine) {
    return cut_out(state, cutout_buffer_descriptor(), request->picture, engine, request->model);
  });
  if (!result) return result.error();
  return Json(to_json(*result));
}

// Reads the same `engine_state` as `cutout_run`, so the status returned here is the one "auto"
// draws its candidates from.
nlohmann::ordered_json cutout_bench() { return bench_result(engine_status(engine_state())); }

webview::SchemeResponse cutout_scheme_handler(EngineState& state, const webview::SchemeRequest& request) {
  // Checks run from cheapest to dearest: route, header, decoding, nesting depth, parse, body size,
  // keys and then the argument check.
  if (request.method != "POST" || request.path != "/run") return text_answer(404, "not found");
  auto header = request.headers.find("Qvcam-Cutout");
  if (header == request.headers.end()) return text_answer(400, "the header Qvcam-Cutout is missing");
  auto decoded = uri_decode(header->second);
  // Nesting depth is tested on the raw text before parsing, so an over-deep header never reaches
  // the parser. A broken escape leaves `decoded` empty and ends in the 400 below.
  if (decoded && webview::json_nested_deeper_than(*decoded))
    return text_answer(400, "the header Qvcam-Cutout is JSON " + webview::json_too_deep_text());
  // Parsing with exceptions off yields a discarded value for text that is not JSON.
  Json args = decoded ? Json::parse(*decoded, nullptr, false) : Json(Json::value_t::discarded);
  if (args.is_discarded() || !args.is_object()) {
    return text_answer(400, "the header Qvcam-Cutout is not URI-encoded JSON of an object");
  }
  // Only an upper bound on the body is checked here.
  if (request.body.size() > kPictureAreaBytes) {
    return text_answer(400, "the picture has " + std::to_string(request.body.size()) +
                                " bytes, more than the " + std::to_string(kPictureAreaBytes) +
                                " of the picture area");
  }
  for (const char* key : {"picture", "model", "device"}) {
    // A missing key is 422, not 400, because the header was already readable JSON of an object.
    if (!args.contains(key)) return text_answer(422, webview::detail::missing_key_text(kCommand, key));
  }
  auto checked = read_cutout_args(args["picture"], args["model"], args["device"]);
  if (!checked) return text_answer(422, checked.error().text);
  // The call's own bytes: the body is the picture area, and the mask is this answer's.
  std::span<const std::byte> area(reinterpret_cast<const std::byte*>(request.body.data()),
                                  request.body.size());
  // Each call has its own mask, so scheme calls running at once never write into each other's
  // output.
  std::vector<std::byte> mask(kMaskAreaBytes);
  auto result = run_cutout_request(state, *checked, [&](EngineKind engine) {
    return cut_out_into(state, checked->picture, area, mask, engine, checked->model);
  });
  if (!result) return text_answer(422, result.error().text);
  webview::SchemeResponse answer;
  answer.content_type = "application/octet-stream";
  // The body is `mask_w` times `mask_h` floats from the start of the mask, the rows `cut_out_into`
  // copied there.
  answer.body.assign(
      reinterpret_cast<const char*>(mask.data()),
      static_cast<size_t>(result->mask_w) * static_cast<size_t>(result->mask_h) * sizeof(float));
  answer.headers["Qvcam-Cutout-Result"] = to_json(*result).dump();
  // Without this header, script on the page cannot read the custom result header of a cross-origin
  // answer.
  answer.headers["Access-Control-Expose-Headers"] = "Qvcam-Cutout-Result";
  answer.headers["Cache-Control"] = "no-store";
  return answer;
}

}  // namespace qvcam::engine

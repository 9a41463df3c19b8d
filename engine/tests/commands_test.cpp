/*
 * Tests the command layer over the engine: the cutout_run argument check, the shared cut-out
 * buffer, the cut-out scheme handler's status answers, the measurement record and its JSON, the
 * engine and model pairs that get measured, and the Auto candidate table and its sentences. Tests
 * that run a model build an EngineState from test_probes and call set_engine_folder with an
 * Install folder, so the real runtime file and balanced model are loaded. The buffer descriptor is
 * shared by the whole process, so the test that sets it puts base back to null before it ends.
 */
#include "engine/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "engine/measure.h"
#include "engine/tests/engine_fixture.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using webview::Json;

// A 4x4 NV12 picture whose planes are [offset, row stride] pairs: the first plane at 0 with stride
// 4, the second at 16 with stride 4. It has no letterbox key, so the check's default of false can
// be seen.
Json picture_json() {
  return Json::parse(R"({"format":"nv12","width":4,"height":4,"planes":[[0,4],[16,4]]})");
}

// One good set of arguments is read first, then a table of bad sets; each bad set must fail, and
// its error text must contain the case's fragment.
TEST(CutoutArgs, TheArgumentCheck) {
  auto ok = read_cutout_args(picture_json(), "balanced", "auto");
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->picture.letterbox);
  EXPECT_EQ(ok->device, Device::automatic);
  EXPECT_EQ(ok->picture.planes[1], (std::pair<uint64_t, uint64_t>{16, 4}));
  // Gives the good picture with one key replaced or added, so each case changes exactly one thing.
  auto with = [](const char* key, Json value) {
    Json p = picture_json();
    p[key] = std::move(value);
    return p;
  };
  Json no_format = picture_json();
  no_format.erase("format");
  struct Case {
    Json picture, model, device;
    std::string fault;
  };
  // Per this table, model words are case-sensitive ("Balanced" fails), the device must be a known
  // word given as a string, letterbox must be a boolean, width and height must be unsigned
  // integers, each plane must be exactly two unsigned numbers, and the picture must be an object.
  const std::vector<Case> cases = {
      {picture_json(), "Balanced", "cpu",
       "invalid args `model` for command `cutout_run`: unknown variant `Balanced`"},
      {picture_json(), "balanced", "GPU", "invalid args `device`"},
      {picture_json(), "balanced", 2, "invalid args `device`"},
      {no_format, "balanced", "cpu", "missing field `format`"},
      {with("letterbox", nullptr), "balanced", "cpu", "expected a boolean"},
      {with("letterbox", "yes"), "balanced", "cpu", "expected a boolean"},
      {with("width", -4), "balanced", "cpu", "invalid args `picture`"},
      {with("height", 4.5), "balanced", "cpu", "invalid args `picture`"},
      {with("planes", Json::parse("[[0,4,1]]")), "balanced", "cpu", "invalid length 3"},
      {with("planes", Json::parse("[[0,-4]]")), "balanced", "cpu", "invalid args `picture`"},
      {with("planes", Json::parse("[4]")), "balanced", "cpu", "invalid args `picture`"},
      {Json::array(), "balanced", "cpu", "invalid args `picture`"},
  };
  // The fragment is streamed with the assertion so a failure names its case.
  for (const auto& c : cases) {
    auto r = read_cutout_args(c.picture, c.model, c.device);
    ASSERT_FALSE(r.ok()) << c.fault;
    EXPECT_THAT(r.error().text, HasSubstr(c.fault));
  }
  // Keys other than the five are ignored; the format word's case is free.
  EXPECT_TRUE(read_cutout_args(with("colorSpace", "bt709"), "best", "ovgpu").ok());
}

// A web view that can make buffers, or refuses like this program's.
class StandInView final : public camera_page::SharedBufferView {
 public:
  // refuse makes create fail with the camera page's no-shared-buffers text. creates counts the
  // create calls so the test can check the buffer is made only once. posts records the base and
  // extra text of each post. memory backs the buffer that is handed out.
  bool refuse = false;
  int creates = 0;
  std::vector<std::pair<std::byte*, std::string>> posts;
  std::vector<std::byte> memory;
  Result<std::byte*> create(size_t size) override {
    ++creates;
    if (refuse) return Error{camera_page::kNoSharedBuffers};
    memory.assign(size, std::byte{0});
    return memory.data();
  }
  // Each post must cover the whole cut-out buffer, not only one of its areas.
  Result<void> post(std::byte* base, size_t size, const std::string& additional) override {
    EXPECT_EQ(size, kCutoutBufferBytes);
    posts.emplace_back(base, additional);
    return {};
  }
};

// cutout_buffer_descriptor() returns the same descriptor on every call, so what these calls do to
// it is seen by cut_out and by any later test.
TEST(CutoutBufferRoad, RefusedHereAndMadeOnceWhereBuffersExist) {
  auto& descriptor = cutout_buffer_descriptor();
  StandInView refusing;
  refusing.refuse = true;
  // The view's refusal text comes back unchanged, and the descriptor gets no base.
  auto r = cutout_buffer(refusing);
  EXPECT_EQ(r.error().text, camera_page::kNoSharedBuffers);
  EXPECT_EQ(descriptor.base.load(), nullptr);

  // Where the view makes buffers: one buffer, posted again on each call, and the cut-out reads
  // its picture area and writes its mask area.
  StandInView view;
  ASSERT_TRUE(cutout_buffer(view).ok());
  ASSERT_TRUE(cutout_buffer(view).ok());
  EXPECT_EQ(view.creates, 1);
  ASSERT_EQ(view.posts.size(), 2u);
  // Both posts carry the same base, so the second call posts the existing buffer again instead of
  // making a new one.
  EXPECT_EQ(view.posts[0].first, view.posts[1].first);
  EXPECT_EQ(view.posts[0].second, R"({"kind":"qvcam-cutout"})");
  Install install;
  EngineState state(test_probes());
  set_engine_folder(state, install.folder.path());
  // The picture area starts kMaskAreaBytes into the buffer. The 64x36 NV12 picture takes 64*36*3/2
  // = 3456 bytes there, all grey 128. The mask area is filled with 0xff so that written floats can
  // be told apart from unwritten ones.
  std::memset(view.memory.data() + kMaskAreaBytes, 128, 64 * 36 * 3 / 2);
  std::memset(view.memory.data(), 0xff, kMaskAreaBytes);
  // Letterboxed, so only 144 mask rows of 256 floats are written: 144*256*4 = 147456 bytes.
  Picture picture{"NV12", 64, 36, {{0, 64}, {64 * 36, 64}}, true};
  auto cut = cut_out(state, descriptor, picture, EngineKind::cpu, Model::balanced);
  ASSERT_TRUE(cut.ok()) << cut.error().text;
  float first;
  std::memcpy(&first, view.memory.data(), 4);
  EXPECT_TRUE(first >= 0 && first <= 1);
  // Byte 147456 is the first byte past the letterboxed band, so it still holds the 0xff fill.
  EXPECT_EQ(view.memory[147456], std::byte{0xff});
  // Resets the shared descriptor so the next test meets no buffer.
  descriptor.base = nullptr;  // other tests start without a buffer
}

// Builds a POST to /run that carries the arguments in the qvcam-cutout header and the pixel bytes
// as the body.
webview::SchemeRequest post(const std::string& args, std::string body) {
  webview::SchemeRequest r;
  r.method = "POST";
  r.path = "/run";
  r.headers["qvcam-cutout"] = args;
  r.body = std::move(body);
  return r;
}

// Percent-encodes every byte that is not a letter or digit as %XX in upper-case hex, so '{'
// becomes %7B. The handler has to decode the header before it can parse it.
std::string encoded(const std::string& json) {
  std::string out;
  for (unsigned char c : json) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST(CutoutScheme, AnswersByStatus) {
  Install install;
  EngineState state(test_probes());
  set_engine_folder(state, install.folder.path());
  // A 16x16 RGBA picture with one plane at 0 and a stride of 64 bytes. Its body is 16*16*4 = 1024
  // bytes of 0x80.
  const std::string picture = R"("picture":{"format":"RGBA","width":16,"height":16,"planes":[[0,64]])";
  const std::string args = "{" + picture + R"(},"model":"balanced","device":"cpu"})";
  const std::string band = "{" + picture + R"(,"letterbox":true},"model":"balanced","device":"cpu"})";
  std::string pixels(16 * 16 * 4, '\x80');

  auto full = cutout_scheme_handler(state, post(encoded(args), pixels));
  ASSERT_EQ(full.status, 200) << full.body;
  // The full answer is the 256x256 mask at 4 bytes a float, 262144 bytes.
  EXPECT_EQ(full.body.size(), 256u * 256 * 4);
  // The result JSON travels in a response header. Access-Control-Expose-Headers names it so the
  // page's script can read it.
  auto result = Json::parse(full.headers["Qvcam-Cutout-Result"]);
  EXPECT_EQ(result["device"], "cpu");
  EXPECT_EQ(full.headers["Access-Control-Expose-Headers"], "Qvcam-Cutout-Result");
  auto letterboxed = cutout_scheme_handler(state, post(encoded(band), pixels));
  ASSERT_EQ(letterboxed.status, 200);
  // A letterboxed answer holds only the 144-row band: 256*144*4 = 147456 bytes.
  EXPECT_EQ(letterboxed.body.size(), 256u * 144 * 4);
  // A body shorter than the planes say: the missing bytes read 0, the call succeeds.
  EXPECT_EQ(cutout_scheme_handler(state, post(encoded(args), "")).status, 200);

  struct Case {
    webview::SchemeRequest request;
    int status;
    std::string text;
  };
  auto no_header = post("", pixels);
  no_header.headers.clear();
  // Transport faults answer 400: no header, a header that does not decode to a JSON object ("%zz"
  // is not a valid escape, and [1] is not an object), or a body one byte longer than
  // kPictureAreaBytes. Argument and engine faults answer 422. Each body is the exact text.
  const std::vector<Case> cases = {
      {no_header, 400, "the header Qvcam-Cutout is missing"},
      {post("%7B%zz", pixels), 400, "the header Qvcam-Cutout is not URI-encoded JSON of an object"},
      {post(encoded("[1]"), pixels), 400, "the header Qvcam-Cutout is not URI-encoded JSON of an object"},
      {post(encoded(args), std::string(kPictureAreaBytes + 1, '\0')), 400,
       "the picture has 8294401 bytes, more than the 8294400 of the picture area"},
      {post(encoded(R"({"model":"balanced","device":"cpu"})"), pixels), 422,
       "command cutout_run missing required key picture"},
      {post(encoded("{" + picture + R"(},"model":"balanced","device":"auto"})"), pixels), 200, ""},
      {post(encoded("{" + picture + R"(},"model":"modnet","device":"auto"})"), pixels), 422, kNoEngine},
      {post(
           encoded(
               R"({"picture":{"format":"RGBA","width":1,"height":16,"planes":[[0,64]]},"model":"balanced","device":"cpu"})"),
           pixels),
       422, "picture too small: 1x16"},
  };
  for (const auto& c : cases) {
    auto answer = cutout_scheme_handler(state, c.request);
    // On a wrong status, up to 200 bytes of the body are printed to show what the handler said.
    EXPECT_EQ(answer.status, c.status) << c.text << ": " << answer.body.substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(answer.body, c.text);
    }
  }
}

// With the "cpu" setting, all four pairs are measured. Only cpu balanced runs: the gpu pairs meet
// the processor build's provider refusal, and cpu best has no model file. That gives three
// problems, listed in pair order.
TEST(Measurement, RealRuntimeMeasuresTheProcessorAndCachesTheRecord) {
  Install install;
  EngineState state(test_probes("cpu"));
  set_engine_folder(state, install.folder.path());
  auto first = engine_status(state);
  ASSERT_EQ(first.runs.size(), 1u);
  EXPECT_EQ(first.runs[0].engine, EngineKind::cpu);
  EXPECT_GT(first.runs[0].ms, 0);
  ASSERT_EQ(first.problems.size(), 3u);
  EXPECT_EQ(first.problems[0], "Gpu Balanced: Specified provider is not supported.");
  EXPECT_EQ(first.problems[2],
            "Cpu Best: File at `" +
                (install.folder.path() / "engine/selfie_multiclass_256x256.onnx").string() +
                "` does not exist");
  auto json = bench_result(first);
  EXPECT_EQ(json["family"], "microsoft");
  EXPECT_EQ(json["runs"][0][0], "cpu");
  EXPECT_EQ(json["runs"][0][1], "balanced");
  // The second answer is the same record; the failure met here stays for the cut-outs.
  auto second = engine_status(state);
  EXPECT_EQ(bench_result(second).dump(), json.dump());
  std::lock_guard g(state.lock);
  EXPECT_EQ(state.failures.count({EngineKind::gpu, Model::best}), 1u);
}

TEST(Measurement, FailuresBecomeSentencesAndTheRunTimeFlag) {
  // With no engine folder, every pair fails with the same text, in the order gpu balanced, gpu
  // best, cpu balanced, cpu best. No run gives a family, so the record's family is JSON null.
  EngineState unset(test_probes());
  auto none = engine_status(unset);
  EXPECT_TRUE(none.runs.empty());
  EXPECT_THAT(none.problems,
              ElementsAre("Gpu Balanced: engine folder not set", "Gpu Best: engine folder not set",
                          "Cpu Balanced: engine folder not set", "Cpu Best: engine folder not set"));
  EXPECT_EQ(bench_result(none)["family"], nullptr);

  Install install;
  auto probes = test_probes();
  // The run-time problem fails all four pairs and begins with kVcRuntimeSentence, so the record
  // sets vc_runtime.
  probes.vc_runtime_problem = [] {
    return std::optional<std::string>(std::string(kVcRuntimeSentence) + " 14.44 or newer (it has 14.40.1)");
  };
  EngineState old_runtime(probes);
  set_engine_folder(old_runtime, install.folder.path());
  auto status = engine_status(old_runtime);
  EXPECT_TRUE(status.vc_runtime);
  EXPECT_EQ(status.problems.size(), 4u);
  // Only a text that begins with the sentence raises the flag, not one that holds it later.
  probes.vc_runtime_problem = [] {
    return std::optional<std::string>(std::string("the runtime said: ") + kVcRuntimeSentence);
  };
  EngineState inner_sentence(probes);
  set_engine_folder(inner_sentence, install.folder.path());
  auto inner = engine_status(inner_sentence);
  EXPECT_EQ(inner.problems.size(), 4u);
  EXPECT_THAT(inner.problems, Each(HasSubstr(kVcRuntimeSentence)));
  EXPECT_FALSE(inner.vc_runtime);
}

TEST(Measurement, InstallFolderThatIsNotUtf8StillGivesARecord) {
  // The problem sentences name files of the install folder; the record is JSON text.
  qvcam::testing::TempFolder tmp;
  // The 0xff byte is not valid UTF-8. The record shows it as the replacement character, bytes EF
  // BF BD, so that json.dump() does not throw.
  const fs::path root = tmp.path() / "Cam\xff";
  fs::create_directories(root / "engine");
  // The runtime link and the balanced model are copied, but no OpenVINO folder is made, so
  // openvino_problem names the missing file under the damaged folder name.
  fs::create_symlink(kInstall / kRuntimeFile, root / kRuntimeFile);
  fs::copy_file(kInstall / "engine/selfie_segmenter.onnx", root / "engine/selfie_segmenter.onnx");
  auto probes = test_probes("ovcpu");
  EngineState state(probes);
  set_engine_folder(state, root);
  auto status = engine_status(state);
  ASSERT_EQ(status.runs.size(), 1u);
  auto json = bench_result(status);
  std::string text;
  ASSERT_NO_THROW(text = json.dump());
  const std::string shown = (tmp.path() / "Cam\xEF\xBF\xBD").string();
  EXPECT_EQ(json["openvino_problem"], shown + "/engine-openvino/" + kRuntimeFile + " is missing");
  EXPECT_EQ(json["problems"].back(),
            "Cpu Best: File at `" + shown + "/engine/selfie_multiclass_256x256.onnx` does not exist");
}

// The keys come in a fixed order. Each run is [engine, model, ms], and a NaN time becomes null.
TEST(Measurement, BenchResultKeysAndNumbers) {
  EngineStatus s;
  s.runs = {{Model::balanced, EngineKind::cpu, 23.5}, {Model::best, EngineKind::gpu, std::nan("")}};
  s.family = Family::intel;
  s.openvino_problem = "x is missing";
  auto j = bench_result(s);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(
      keys, ElementsAre("runs", "problems", "vc_runtime", "family", "openvino_problem", "intel_integrated"));
  EXPECT_EQ(j["runs"].dump(), R"([["cpu","balanced",23.5],["gpu","best",null]])");
  EXPECT_EQ(j["family"], "intel");
  EXPECT_EQ(j["openvino_problem"], "x is missing");
}

// Under the microsoft or none family, all four pairs are measured, except that the "cpu" setting
// with the Intel flag keeps only the cpu pairs. Under the intel family, only the balanced model is
// measured, on cpu, ovcpu and ovgpu. The "ovcpu" setting drops ovgpu, whatever the flag.
TEST(Measurement, PairsByFamilySettingAndIntelFlag) {
  using E = EngineKind;
  using M = Model;
  struct Case {
    Family family;
    std::string setting;
    bool intel;
    std::vector<PairKey> pairs;
  };
  const std::vector<PairKey> all = {
      {E::gpu, M::balanced}, {E::gpu, M::best}, {E::cpu, M::balanced}, {E::cpu, M::best}};
  const std::vector<PairKey> cpu = {{E::cpu, M::balanced}, {E::cpu, M::best}};
  const std::vector<Case> cases = {
      {Family::microsoft, "", false, all},
      {Family::none, "auto", false, all},
      {Family::microsoft, "cpu", true, cpu},
      {Family::microsoft, "gpu", true, all},
      {Family::intel, "", true, {{E::cpu, M::balanced}, {E::ovcpu, M::balanced}, {E::ovgpu, M::balanced}}},
      {Family::intel,
       "ovgpu",
       false,
       {{E::cpu, M::balanced}, {E::ovcpu, M::balanced}, {E::ovgpu, M::balanced}}},
      {Family::intel, "ovcpu", true, {{E::cpu, M::balanced}, {E::ovcpu, M::balanced}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(measurement_pairs(c.family, c.setting, c.intel), c.pairs) << c.setting;
}

TEST(AutoCandidates, OneTable) {
  using E = EngineKind;
  using M = Model;
  // Builds a status that holds only the given runs and family.
  auto runs = [](std::vector<BenchRun> r, Family f) {
    EngineStatus s;
    s.runs = std::move(r);
    s.family = f;
    return s;
  };
  // Two adapters that differ only in vendor id and name, with no dedicated memory given.
  const GraphicsAdapter amd{0x1002, "PCI 1002:73bf", 0}, nvidia{0x10DE, "PCI 10de:2204", 0};
  struct Case {
    EngineStatus status;
    std::optional<GraphicsAdapter> adapter;
    Model model;
    std::vector<E> list;
  };
  // Worked values the table fixes: under the intel family, ovgpu stays in the list with 19.9 ms
  // but not with 20 or 25 ms. On the first adapter, balanced goes to cpu even though gpu measured
  // faster (10 against 40 ms), while best goes to the faster gpu. Under the none family, equal
  // best times (30 and 30) give cpu. With no runs at all, only intel best still has candidates.
  const std::vector<Case> cases = {
      {runs({{M::balanced, E::ovgpu, 25}, {M::balanced, E::ovcpu, 30}, {M::balanced, E::cpu, 40}},
            Family::intel),
       std::nullopt,
       M::balanced,
       {E::ovcpu, E::cpu}},
      {runs({{M::balanced, E::ovgpu, 19.9}, {M::balanced, E::cpu, 40}}, Family::intel),
       std::nullopt,
       M::modnet,
       {E::ovgpu, E::cpu}},
      {runs({{M::balanced, E::ovgpu, 20}}, Family::intel), std::nullopt, M::balanced, {}},
      {runs({}, Family::intel), std::nullopt, M::balanced, {}},
      {runs({}, Family::intel), std::nullopt, M::best, {E::ovcpu, E::cpu}},
      {runs({{M::balanced, E::cpu, 40}, {M::balanced, E::gpu, 10}}, Family::microsoft),
       amd,
       M::balanced,
       {E::cpu}},
      {runs({{M::best, E::gpu, 30}, {M::best, E::cpu, 90}}, Family::microsoft), amd, M::best, {E::gpu}},
      {runs({{M::balanced, E::gpu, 12}, {M::balanced, E::cpu, 35}}, Family::microsoft),
       nvidia,
       M::balanced,
       {E::gpu}},
      {runs({{M::balanced, E::gpu, 12}}, Family::microsoft), std::nullopt, M::balanced, {E::gpu}},
      {runs({}, Family::microsoft), std::nullopt, M::balanced, {}},
      {runs({{M::balanced, E::cpu, 3}}, Family::microsoft), std::nullopt, M::modnet, {}},
      {runs({{M::best, E::cpu, 30}, {M::best, E::gpu, 30}}, Family::none), nvidia, M::best, {E::cpu}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(auto_candidates(cases[i].status, cases[i].adapter, cases[i].model), cases[i].list)
        << "case " << i;
  }
}

// Each sentence is the adapter's name, its class in brackets, then the rule Auto follows. The
// Intel flag chooses the OpenVINO rule. No adapter reads "unknown", and an unrecognised vendor is
// printed as four hex digits.
TEST(AutoCandidates, TheFourSentences) {
  EXPECT_EQ(auto_rule_sentence(true, GraphicsAdapter{0x8086, "PCI 8086:46a6", 0}),
            "graphics chip: PCI 8086:46a6 (Intel integrated graphics): Auto uses OpenVINO (the graphics "
            "chip, then the "
            "processor) when it works, the processor otherwise");
  EXPECT_EQ(
      auto_rule_sentence(false, std::nullopt),
      "graphics chip: unknown: Auto runs Balanced on the processor, Best on the faster engine as measured");
  EXPECT_EQ(auto_rule_sentence(false, GraphicsAdapter{0x10DE, "PCI 10de:2204", 0}),
            "graphics chip: PCI 10de:2204 (NVIDIA): Auto runs the cut-out on the faster engine as measured");
  EXPECT_EQ(auto_rule_sentence(false, GraphicsAdapter{0xab, "PCI 00ab:0001", 0}),
            "graphics chip: PCI 00ab:0001 (vendor 00ab, not NVIDIA): Auto runs Balanced on the processor, "
            "Best on the "
            "faster engine as measured");
}

}  // namespace
}  // namespace qvcam::engine

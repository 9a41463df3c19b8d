#pragma once
// What the engine's tests share: the machine's answers fixed for a test (the runtime file is
// loaded and bound for real) and an install folder laid out as the program's.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::engine {

inline const std::filesystem::path kInstall = ENGINE_INSTALL;

inline EngineProbes test_probes(std::string setting = "", bool intel = false) {
  EngineProbes p;
  p.vc_runtime_problem = [] { return std::optional<std::string>(); };
  p.cut_engine_setting = [setting] { return setting; };
  p.intel_integrated = [intel] { return intel; };
  p.threads = [] { return 2u; };
  p.ovcache_folder = [] { return std::optional<std::filesystem::path>(); };
  p.load_library = dynamic_library::load;
  p.bind = [](dynamic_library::Handle h) { return bind_onnx_runtime(h, "qvcam"); };
  return p;
}

// The runtime file (a link to the built one, so the process loads it once) and the balanced
// model, unless told otherwise.
struct Install {
  qvcam::testing::TempFolder folder;
  explicit Install(bool runtime = true, bool model = true) {
    std::filesystem::create_directories(folder.path() / "engine");
    if (runtime) std::filesystem::create_symlink(kInstall / kRuntimeFile, folder.path() / kRuntimeFile);
    if (model)
      std::filesystem::copy_file(kInstall / "engine/selfie_segmenter.onnx",
                                 folder.path() / "engine/selfie_segmenter.onnx");
  }
  std::filesystem::path path() const { return folder.path(); }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(folder.path() / name, std::ios::binary) << bytes;
  }
};

}  // namespace qvcam::engine

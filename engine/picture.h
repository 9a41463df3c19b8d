#pragma once
// The cut-out's words and picture record, and picture pre-processing: the webcam picture in the
// picture area becomes the model's input of 256 columns x R rows x RGB floats in [0, 1].
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace qvcam::engine {

enum class Device { automatic = 0, gpu = 1, cpu = 2, ovcpu = 3, ovgpu = 4 };
enum class EngineKind { gpu = 0, cpu = 1, ovcpu = 2, ovgpu = 3 };
enum class Model { balanced = 0, best = 1, modnet = 2 };

// Exact (lower-case) words; nothing for any other text.
std::optional<Device> device_from_word(const std::string& word);
std::optional<Model> model_from_word(const std::string& word);
const char* engine_word(EngineKind engine);
const char* model_word(Model model);
// The engine an explicit device word selects.
EngineKind engine_of(Device device);

struct Picture {
  std::string format;
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<std::pair<uint64_t, uint64_t>> planes;  // [offset, stride] per plane
  bool letterbox = false;
};

inline constexpr size_t kInputSide = 256;
inline constexpr size_t kLetterboxRows = 144;
inline constexpr size_t kLetterboxTop = 56;
inline constexpr size_t kInputValues = kInputSide * kInputSide * 3;  // 196,608
inline constexpr size_t kMaskValues = kInputSide * kInputSide;       // 65,536

// R x 256 x 3 floats (R = `rows`), or the pre-processing text. Reads only inside `area`; a
// position past its end, or one whose arithmetic overflows, reads 0. Any thread.
Result<std::vector<float>> prepare_picture(const Picture& picture, std::span<const std::byte> area,
                                           size_t rows);
// The same values written into `out` (at least R x 256 x 3 floats), for a caller that places
// them straight into the model's input. Any thread.
Result<void> prepare_picture_into(const Picture& picture, std::span<const std::byte> area, size_t rows,
                                  std::span<float> out);

}  // namespace qvcam::engine

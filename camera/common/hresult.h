#pragma once
// COM result codes as the camera components return them, without Windows headers, so the
// portable core can report failures the way its COM callers expect.
#include <cstdint>

namespace qvcam::camera {

using HResult = int32_t;

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003);           // E_POINTER
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057);        // E_INVALIDARG
inline constexpr HResult kUnexpected = static_cast<HResult>(0x8000FFFF);        // E_UNEXPECTED
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000E);       // E_OUTOFMEMORY
inline constexpr HResult kInvalidMediaType = static_cast<HResult>(0xC00D36B4);  // MF_E_INVALIDMEDIATYPE

constexpr bool failed(HResult hr) { return hr < 0; }

// A Windows error code as an HRESULT: 0 or less passes unchanged, c > 0 becomes
// 0x80070000 | (c & 0xFFFF).
constexpr HResult hresult_from_os_error(int64_t code) {
  if (code <= 0) return static_cast<HResult>(code);
  return static_cast<HResult>(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu));
}

}  // namespace qvcam::camera

#pragma once
// The small registry readers every camera-path decision rests on: the Windows build and whether
// each camera component is registered with a file that exists. Stateless, never logged, never
// failing: a problem reads as absent. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvcam::frames {

inline constexpr const char* kDShowFilterClsid = "{D625E444-5C7A-49C4-8CC6-030B635C8347}";
inline constexpr const char* kMfSourceClsid = "{737AC46A-47C1-42F8-B6BA-FA593C8ADB59}";
inline constexpr const char* kVideoInputCategoryClsid = "{860BB310-5D01-11D0-BD3B-00A0C911CE86}";
inline constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr uint32_t kFirstWindows11Build = 22000;

// One REG_SZ value under HKEY_LOCAL_MACHINE (no name: the default value). Nothing on any
// failure, and nothing for a text longer than 1023 UTF-16 units (the reader's fixed buffer).
std::optional<std::string> reg_get_string(std::string_view subkey, std::optional<std::string_view> name);

// "CurrentBuildNumber" as a number; 0 when missing or not a plain decimal number.
uint32_t windows_build();
// The number rule alone: white space trimmed, an optional "+", digits only, at most 2^32 - 1.
uint32_t parse_build_number(std::string_view text);

inline bool is_windows11(uint32_t build) { return build >= kFirstWindows11Build; }

// The DirectShow filter's registered file exists.
bool dshow_filter_registered();
// The Media Foundation source's registered file, when it exists.
std::optional<std::filesystem::path> mf_source_dll_path();

}  // namespace qvcam::frames

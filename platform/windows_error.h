#pragma once
// A failing Windows or COM call, carried as its HRESULT plus the COM error object taken right
// after the call (or none), and the texts made from it for the log and for the teacher.
#include <cstdint>
#include <optional>
#include <string>

namespace qvcam {

// What IErrorInfo (and, when offered, IRestrictedErrorInfo) tells about a failure.
struct ErrorObject {
  std::string description;
  bool has_restricted_details = false;
  std::string restricted_description;
  std::string details_description;
  bool operator==(const ErrorObject&) const = default;
};

struct WindowsError {
  uint32_t code = 0;
  std::optional<ErrorObject> object;
  bool operator==(const WindowsError&) const = default;
};

inline constexpr uint32_t kClassNotRegistered = 0x80040154;      // REGDB_E_CLASSNOTREG
inline constexpr uint32_t kAccessDenied = 0x80070005;            // E_ACCESSDENIED
inline constexpr uint32_t kOutOfMemory = 0x8007000E;             // E_OUTOFMEMORY
inline constexpr uint32_t kModuleNotFound = 0x8007007E;          // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)
inline constexpr uint32_t kProcNotFound = 0x8007007F;            // HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)
inline constexpr uint32_t kPlatformNotInitialized = 0xC00D36B0;  // MF_E_PLATFORM_NOT_INITIALIZED

// The system's message for a code (FormatMessageW, then ntdll's table for codes with bit
// 0x10000000), empty when the system has none. Any thread.
std::string system_message(uint32_t code);

// The error object's text when there is one, else the system's; trailing white space removed.
std::string windows_error_message(const WindowsError& error);

// "0x" and eight upper-case hexadecimal digits.
std::string hresult_hex(uint32_t code);

// The message, a blank and "(0x%08X)"; the code alone in that form when the message is empty.
std::string windows_error_text(const WindowsError& error);

}  // namespace qvcam

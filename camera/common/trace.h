#pragma once
// Diagnostics of the camera components, which run inside other programs where nobody sees a
// console: `trace` goes to the event provider and, when QVCAM_LOG_FILE names a file, to that
// file; `log` (DirectShow component) also appends to a daily file in the program's log folder.
// Formats are printf-style on UTF-8 text. Any thread; neither ever fails visibly.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "camera/common/hresult.h"

#if defined(__GNUC__)
#define QVCAM_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define QVCAM_PRINTF(f, a)
#endif

namespace qvcam::camera {

// The program's application identifier: its data folder under LOCALAPPDATA holds "logs".
inline constexpr const char* kProgramFolder = "BrindlemossCam";

inline constexpr size_t kTraceChars = 1023;      // UTF-16 units of one trace message
inline constexpr size_t kLogChars = 767;         // UTF-16 units of one `log` message
inline constexpr size_t kTraceFileBytes = 2046;  // UTF-8 bytes of one file line, terminator included
inline constexpr size_t kLongestLocalAppData = 179;

// Component load: registers the event provider and reads QVCAM_LOG_FILE. Unload undoes it.
// Loader thread (process attach and detach).
void trace_load();
void trace_unload();

void trace(const char* format, ...) QVCAM_PRINTF(1, 2);
void log(const char* format, ...) QVCAM_PRINTF(1, 2);

// Receives every trace message as the event provider would; the native build has no provider,
// so this stands in for it. Set before trace_load; nullptr removes it.
void set_trace_event_sink(std::function<void(std::u16string_view)> sink);

// The pieces, exposed for tests.
std::u16string utf16_cut(std::string_view utf8, size_t limit);
std::string utf8_of(std::u16string_view text);
// The file form of a message: UTF-8 and LF, or nothing when it does not fit kTraceFileBytes.
std::optional<std::string> trace_file_line(std::u16string_view message);

struct LocalStamp {
  unsigned year, month, day, hour, minute, second, millisecond;
};
std::string daily_file_name(const LocalStamp& t);  // "directshow-YYYY-MM-DD.log"
// "YYYY-MM-DD hh:mm:ss.mmm  [host pid, 64-bit] message\r\n", or nothing when empty.
std::optional<std::string> daily_line(const LocalStamp& t, std::string_view host, unsigned long pid,
                                      std::u16string_view message);
// LOCALAPPDATA/<program folder>/logs, or nothing when the variable is unset or too long. The log
// writes below LOCALAPPDATA without following a link (trace_os::append_below).
std::optional<std::string> daily_log_folder(const std::optional<std::string>& local_app_data);

}  // namespace qvcam::camera

namespace qvcam::camera {
// The failed-call form "<file>(<line>) failed 0x<hr>: <expression>"; returns `hr`.
HResult trace_failed(const char* file, int line, HResult hr, const char* expression);
}  // namespace qvcam::camera

// Evaluates a call returning an HResult; on failure traces it and returns it from the caller.
#define QVCAM_CHECK(call)                                                         \
  do {                                                                            \
    const ::qvcam::camera::HResult qvcam_hr_ = (call);                            \
    if (::qvcam::camera::failed(qvcam_hr_))                                       \
      return ::qvcam::camera::trace_failed(__FILE__, __LINE__, qvcam_hr_, #call); \
  } while (0)

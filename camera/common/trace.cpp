/*
 * Formats printf-style text, converts it between UTF-8 and UTF-16 under length caps, and sends
 * each message to the event provider and the optional sink while registered, and to the
 * QVCAM_LOG_FILE file when one is set. trace_load fills the shared globals and trace_unload clears
 * them, and every message reads them. trace skips formatting when no destination is live. log
 * formats even when tracing is off, and it also appends a stamped line to a daily file below
 * LOCALAPPDATA, built by daily_log_folder, daily_line and daily_file_name.
 */
#include "camera/common/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "camera/common/trace_os.h"

namespace qvcam::camera {
namespace {

// Written only at load and unload (and by tests), read by every trace.
std::atomic<bool> g_registered{false};
// An empty value means no file output.
std::string g_log_file;
// Consulted only while g_registered is true, like the provider itself.
std::function<void(std::u16string_view)> g_sink;

// vformat formats into a 1024-byte stack buffer through a va_copy, because vsnprintf consumes the
// list. When n reports more, say 1500 characters, it allocates n+1 = 1501 bytes and formats again
// from the untouched original. A negative n yields an empty string.
std::string vformat(const char* format, va_list args) {
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // With n equal to 1024 the text does not fit, because one byte goes to the terminator.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<size_t>(n));
}

// The file gets the UTF-8 form, and a line too long for kTraceFileBytes is dropped whole rather
// than truncated.
void emit(std::u16string_view message) {
  if (g_registered.load()) {
    trace_os::provider_write(message);
    if (g_sink) g_sink(message);
  }
  if (!g_log_file.empty()) {
    if (auto line = trace_file_line(message)) trace_os::append(g_log_file, *line);
  }
}

// Checked before any formatting, so a silent trace costs only these two loads.
bool tracing() { return g_registered.load() || !g_log_file.empty(); }

}  // namespace

// Decodes by lead byte without checking continuation bytes, stopping once `out` holds `limit`
// units. For example, C3 A9 matches c>>5 == 6 and gives (0x03<<6)|0x29 = 0xE9 with len 2.
std::u16string utf16_cut(std::string_view s, size_t limit) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size() && out.size() < limit) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    // A byte that matches no lead pattern, or whose sequence runs past the end, becomes U+FFFD and
    // consumes one byte.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
           (byte(i + 3) & 0x3Fu);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      if (out.size() + 2 > limit) break;  // never leave half a pair at the cut
      // For example, U+1F600 minus 0x10000 gives 0xF600, so the high unit is 0xD800+0x3D = 0xD83D
      // and the low unit is 0xDC00+0x200 = 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// A lone surrogate is not paired and is encoded as a three-byte sequence. The reserve is only a
// lower bound.
std::string utf8_of(std::u16string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    uint32_t cp = t[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] < 0xE000) {
      // For example, D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (t[i + 1] - 0xDC00u);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> trace_file_line(std::u16string_view message) {
  std::string line = utf8_of(message);
  // The +1 counts the LF, so at most 2045 text bytes pass and make a 2046-byte line.
  if (line.size() + 1 > kTraceFileBytes) return std::nullopt;
  line.push_back('\n');
  return line;
}

std::string daily_file_name(const LocalStamp& t) {
  char name[64];
  // The %02u fields zero-pad, so month 3 is written as 03.
  std::snprintf(name, sizeof name, "directshow-%04u-%02u-%02u.log", t.year, t.month, t.day);
  return name;
}

std::optional<std::string> daily_line(const LocalStamp& t, std::string_view host, unsigned long pid,
                                      std::u16string_view message) {
  char head[64];
  std::snprintf(head, sizeof head, "%04u-%02u-%02u %02u:%02u:%02u.%03u  [", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  std::string text = head;
  text.append(host);
  char mid[48];
  // The bitness in the text is the constant 64.
  std::snprintf(mid, sizeof mid, " %lu, %d-bit] ", pid, 64);
  text += mid;
  text += utf8_of(message);
  // Cut to 1023 UTF-16 units like a trace message, keeping the line end so that a long line
  // never runs into the next one; the UTF-8 form must fit 2048 bytes.
  std::string line = utf8_of(utf16_cut(text, kTraceChars - 2)) + "\r\n";
  // The line plus one more byte must fit 2048, so it may be at most 2047 bytes, CRLF included.
  if (line.size() < 2 || line.size() + 1 > 2048) return std::nullopt;
  return line;
}

std::optional<std::string> daily_log_folder(const std::optional<std::string>& local) {
  // Cutting at limit+1 units and comparing sizes detects a value over 179 UTF-16 units without
  // converting all of it.
  if (!local || local->empty() || utf16_cut(*local, kLongestLocalAppData + 1).size() > kLongestLocalAppData) {
    return std::nullopt;
  }
  const char sep = trace_os::separator();
  return *local + sep + kProgramFolder + sep + "logs";
}

void set_trace_event_sink(std::function<void(std::u16string_view)> sink) { g_sink = std::move(sink); }

// A sink counts as registration, so on POSIX, where provider_register returns false, traces still
// reach the sink.
void trace_load() {
  g_registered.store(trace_os::provider_register() || g_sink != nullptr);
  g_log_file = trace_os::environment("QVCAM_LOG_FILE", 259).value_or("");
}

void trace_unload() {
  // The exchange lets only the first unload unregister the provider.
  if (g_registered.exchange(false)) trace_os::provider_unregister();
  g_log_file.clear();
}

void trace(const char* format, ...) {
  if (!tracing()) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  emit(utf16_cut(text, kTraceChars));
}

void log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  // The daily file does not depend on tracing, so the message is built unconditionally.
  const std::u16string message = utf16_cut(text, kLogChars);
  if (tracing()) emit(message);
  const auto local = trace_os::environment("LOCALAPPDATA", 259);
  // On success, `local` is known to be set and non-empty below this line.
  if (!daily_log_folder(local)) return;
  const LocalStamp now = trace_os::local_now();
  auto line = daily_line(now, trace_os::host_program_name(), trace_os::process_id(), message);
  if (!line) return;
  // append_below creates the program folder and "logs" beneath `local` as needed.
  trace_os::append_below(*local, {kProgramFolder, "logs"}, daily_file_name(now), *line);
}

}  // namespace qvcam::camera

namespace qvcam::camera {

HResult trace_failed(const char* file, int line, HResult hr, const char* expression) {
  // The HResult is printed as eight hex digits and returned unchanged, which lets QVCAM_CHECK
  // return it from the caller.
  trace("%s(%d) failed 0x%08X: %s", file, line, static_cast<unsigned>(hr), expression);
  return hr;
}

}  // namespace qvcam::camera

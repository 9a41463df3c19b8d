/*
 * Sends diagnostic lines to an ETW event provider that is registered at load. When the
 * QVCAM_LOG_FILE environment variable names a path shorter than 260 characters, it also appends
 * the same lines as UTF-8 to that file. trace_load registers the provider and reads the path once.
 * trace formats the message, widens it to UTF-16 and writes it to whichever outputs are active.
 * trace_unload clears the shared handle before unregistering, so later trace calls skip the
 * provider.
 */
#include "camera/mf/trace.h"

#include <evntprov.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace qvcam::mf {
namespace {

// {FD4E5D00-A5EA-4EC2-8019-1D54F6239318}
constexpr GUID kProvider = {0xfd4e5d00, 0xa5ea, 0x4ec2, {0x80, 0x19, 0x1d, 0x54, 0xf6, 0x23, 0x93, 0x18}};

// Zero means no provider is registered; trace reads it from any thread.
std::atomic<REGHANDLE> g_registration{0};
wchar_t g_log_file[260] = L"";

void write_file_line(const wchar_t* text) {
  char utf8[2046];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (n <= 0) return;
  // With a length of -1, n counts the terminating NUL, so overwriting that byte writes the text
  // followed by exactly one newline. An overlong text makes the conversion fail (n is 0), and the
  // line is dropped.
  utf8[n - 1] = '\n';
  // The file is opened with append access and closed for each line, so every line lands at the
  // current end. A missing file is created.
  HANDLE file = CreateFileW(g_log_file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, utf8, static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

void trace_load() {
  REGHANDLE handle = 0;
  if (EventRegister(&kProvider, nullptr, nullptr, &handle) == ERROR_SUCCESS) g_registration = handle;
  DWORD n = GetEnvironmentVariableW(L"QVCAM_LOG_FILE", g_log_file, 260);
  // The call returns 0 when the variable is unset and the needed size when it does not fit; either
  // way file logging stays off.
  if (n == 0 || n >= 260) g_log_file[0] = L'\0';
}

void trace_unload() {
  // The exchange clears the handle exactly once, so a second unload finds 0 and does not
  // unregister again.
  REGHANDLE handle = g_registration.exchange(0);
  if (handle != 0) EventUnregister(handle);
}

void trace(const char* format, ...) {
  // With no output active, the message is not even formatted.
  if (g_registration == 0 && g_log_file[0] == L'\0') return;
  char narrow[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(narrow, sizeof narrow, format, args);
  va_end(args);
  // Longer messages are cut to 1023 characters; a negative result is a formatting error and drops
  // the line.
  if (n < 0) return;
  wchar_t text[1024];
  if (MultiByteToWideChar(CP_UTF8, 0, narrow, -1, text, 1024) <= 0) return;
  text[1023] = L'\0';
  // The handle is read once into a local, so the value tested is the value used.
  if (REGHANDLE handle = g_registration; handle != 0) EventWriteString(handle, 0, 0, text);
  if (g_log_file[0] != L'\0') write_file_line(text);
}

void trace_failed(const char* file, int line, HRESULT hr, const char* call) {
  trace("%s(%d) failed 0x%08X: %s", file, line, static_cast<unsigned>(hr), call);
}

}  // namespace qvcam::mf

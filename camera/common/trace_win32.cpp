#include <windows.h>
// After windows.h, which it needs.
#include <evntprov.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "camera/common/trace_os.h"
#include "camera/common/wide_text_win32.h"

namespace qvcam::camera::trace_os {
namespace {

// {FD4E5D00-A5EA-4EC2-8019-1D54F6239318}
constexpr GUID kProvider = {0xfd4e5d00, 0xa5ea, 0x4ec2, {0x80, 0x19, 0x1d, 0x54, 0xf6, 0x23, 0x93, 0x18}};
std::atomic<REGHANDLE> g_handle{0};

std::string narrow(std::wstring_view text) {
  return utf8_of(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace

std::optional<std::string> environment(const char* name, size_t max_units) {
  std::vector<wchar_t> buffer(max_units + 1);
  DWORD n = GetEnvironmentVariableW(wide_text(name).c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n > max_units) return std::nullopt;  // unset, empty, or does not fit
  return narrow(std::wstring_view(buffer.data(), n));
}

namespace {

// Only a disk file of its own takes the lines, as on the POSIX side: the host may be an elevated
// app, so a link, junction or second hard link placed at the name must not steer its write. The
// reparse point itself is opened, never what it reaches, and nothing is written to it. With
// `expected`, the file must also be that very path once opened (no junction on its way).
bool append_checked(const std::wstring& path, std::string_view bytes, const std::wstring* expected) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
            info.nNumberOfLinks == 1;
  if (ok && expected) {
    wchar_t final_path[1024];
    DWORD n = GetFinalPathNameByHandleW(file, final_path, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    ok = n > 0 && n < 1024 && CompareStringOrdinal(final_path, static_cast<int>(n), expected->c_str(),
                                                   static_cast<int>(expected->size()), TRUE) == CSTR_EQUAL;
  }
  DWORD written = 0;
  ok = ok && WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
       written == bytes.size();
  CloseHandle(file);
  return ok;
}

// The folder's path as the system resolves it (links in the base itself are the user's own).
std::optional<std::wstring> final_folder_path(const std::wstring& folder) {
  HANDLE h = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  wchar_t out[1024];
  DWORD n = GetFinalPathNameByHandleW(h, out, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(h);
  if (n == 0 || n >= 1024) return std::nullopt;
  return std::wstring(out, n);
}

}  // namespace

bool append(const std::string& path, std::string_view bytes) { return append_checked(wide_text(path), bytes, nullptr); }

bool append_below(const std::string& base, const std::vector<std::string>& folders, const std::string& name,
                  std::string_view bytes) {
  std::wstring path = wide_text(base);
  auto expected = final_folder_path(path);
  if (!expected) return false;
  for (const auto& folder : folders) {
    path += L'\\' + wide_text(folder);
    *expected += L'\\' + wide_text(folder);
    CreateDirectoryW(path.c_str(), nullptr);
    // A junction or link at a folder's name is never entered.
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return false;
  }
  path += L'\\' + wide_text(name);
  *expected += L'\\' + wide_text(name);
  // What was opened must be that path: a junction swapped in after the look is refused too.
  return append_checked(path, bytes, &*expected);
}

char separator() { return '\\'; }

LocalStamp local_now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

std::string host_program_name() {
  wchar_t path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring_view p(path, n);
  size_t slash = p.find_last_of(L'\\');
  return narrow(slash == std::wstring_view::npos ? p : p.substr(slash + 1));
}

unsigned long process_id() { return GetCurrentProcessId(); }

bool provider_register() {
  REGHANDLE handle = 0;
  if (EventRegister(&kProvider, nullptr, nullptr, &handle) != ERROR_SUCCESS) return false;
  g_handle.store(handle);
  return handle != 0;
}

void provider_unregister() {
  REGHANDLE handle = g_handle.exchange(0);
  if (handle) EventUnregister(handle);
}

void provider_write(std::u16string_view text) {
  REGHANDLE handle = g_handle.load();
  if (!handle) return;
  std::wstring message(reinterpret_cast<const wchar_t*>(text.data()), text.size());
  EventWriteString(handle, 0, 0, message.c_str());
}

}  // namespace qvcam::camera::trace_os

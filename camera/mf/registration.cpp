// Registration of the source's class under HKEY_LOCAL_MACHINE, where the camera frame server
// (a service) looks for it.
#include <windows.h>

#include "camera/common/trace.h"
#include "camera/mf/activation.h"

namespace qvcam::mf {

using camera::trace;
using camera::trace_failed;
namespace {

constexpr const wchar_t* kClassKey = L"Software\\Classes\\CLSID\\{737AC46A-47C1-42F8-B6BA-FA593C8ADB59}";
constexpr const wchar_t* kFriendlyName = L"Brindlemoss Cam";

HRESULT set_string(HKEY key, const wchar_t* name, const wchar_t* value) {
  // The byte count includes the terminating null, which REG_SZ data must carry.
  const auto bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
  return HRESULT_FROM_WIN32(
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes));
}

// Opens the key if present or creates it as persistent, asking only for write access.
HRESULT create_key(HKEY parent, const wchar_t* path, HKEY* key) {
  return HRESULT_FROM_WIN32(
      RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key, nullptr));
}

}  // namespace

HRESULT register_server(HMODULE module) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  // A return of MAX_PATH means the path was cut short, so it counts as a too-small buffer and no
  // truncated path gets registered.
  if (n == 0 || n >= MAX_PATH) return HRESULT_FROM_WIN32(n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
  HKEY class_key = nullptr;
  QVCAM_CHECK(create_key(HKEY_LOCAL_MACHINE, kClassKey, &class_key));
  HRESULT hr = set_string(class_key, nullptr, kFriendlyName);
  HKEY server_key = nullptr;
  // Each step runs only if all earlier ones succeeded, so hr holds the first failure.
  if (SUCCEEDED(hr)) hr = create_key(class_key, L"InprocServer32", &server_key);
  if (SUCCEEDED(hr)) hr = set_string(server_key, nullptr, path);
  // Both lets COM create the object in single-threaded and multithreaded apartments alike.
  if (SUCCEEDED(hr)) hr = set_string(server_key, L"ThreadingModel", L"Both");
  if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "RegSetValueExW");
  if (server_key != nullptr) RegCloseKey(server_key);
  RegCloseKey(class_key);
  return hr;
}

HRESULT unregister_server() {
  const LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey);
  // A missing key counts as success, so unregistering twice does not fail.
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return S_OK;
  return HRESULT_FROM_WIN32(status);
}

}  // namespace qvcam::mf

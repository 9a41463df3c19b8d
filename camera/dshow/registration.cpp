/*
 * Registers and removes the filter as a COM in-process server and as a video input device.
 * RegisterFilter first purges category instance keys whose CLSID value names the filter. It then
 * writes or deletes the class key with the module path and threading model. Through the system
 * filter mapper it drops both the named and the unnamed category entries and, when registering,
 * adds one entry with do-not-use merit. On removal it purges instances again and reports success
 * whatever the earlier steps returned.
 */
#include "camera/dshow/registration.h"

#include <dshow.h>

#include <string>
#include <vector>

#include "camera/dshow/identifiers.h"

namespace qvcam::dshow {

namespace {

std::wstring ClassKey() { return std::wstring(L"CLSID\\") + kFilterClsidText; }

// The byte count includes the terminating null, as REG_SZ data needs.
LSTATUS SetString(HKEY key, const wchar_t* name, const wchar_t* value) {
  const DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
}

HRESULT FromStatus(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
}

// Writes the class's name, then the InprocServer32 default as this module's path, then the Both
// threading model. It stops at the first failure and closes every key it opened.
HRESULT RegisterServerKeys() {
  wchar_t module[MAX_PATH];
  if (!ModulePath(module, MAX_PATH)) return HRESULT_FROM_WIN32(GetLastError());
  HKEY cls = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, ClassKey().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                   &cls, nullptr);
  if (status != ERROR_SUCCESS) return FromStatus(status);
  status = SetString(cls, nullptr, kCameraName);
  HKEY server = nullptr;
  if (status == ERROR_SUCCESS) {
    status = RegCreateKeyExW(cls, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &server, nullptr);
  }
  if (status == ERROR_SUCCESS) status = SetString(server, nullptr, module);
  if (status == ERROR_SUCCESS) status = SetString(server, L"ThreadingModel", L"Both");
  if (server != nullptr) RegCloseKey(server);
  RegCloseKey(cls);
  return FromStatus(status);
}

HRESULT UnregisterServerKeys() { return FromStatus(RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey().c_str())); }

}  // namespace

// Looks up the module holding this function, so the path is this DLL's, not the host program's. A
// result that fills the whole buffer may be truncated, so it counts as failure.
bool ModulePath(wchar_t* path, DWORD capacity) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ModulePath), &module)) {
    return false;
  }
  const DWORD n = GetModuleFileNameW(module, path, capacity);
  return n > 0 && n < capacity;
}

// Removes every category instance subkey whose CLSID value matches the filter's id text without
// regard to case. A missing category key or a failed id conversion leaves the registry untouched.
void PurgeStaleInstances() {
  wchar_t clsid[64];
  if (StringFromGUID2(kFilterClsid, clsid, 64) == 0) return;
  const std::wstring path = std::wstring(L"CLSID\\") + kVideoInputCategoryText + L"\\Instance";
  HKEY instances = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE,
                    &instances) != ERROR_SUCCESS) {
    return;
  }
  // Collect first: deleting while enumerating by index would skip entries.
  std::vector<std::wstring> stale;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD name_len = 256;
    if (RegEnumKeyExW(instances, i, name, &name_len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    wchar_t value[65] = L"";
    // The read is limited to 64 characters, leaving one slot of the buffer as a terminator.
    DWORD bytes = 64 * sizeof(wchar_t);
    DWORD type = 0;
    if (RegGetValueW(instances, name, L"CLSID", RRF_RT_REG_SZ, &type, value, &bytes) == ERROR_SUCCESS &&
        _wcsicmp(value, clsid) == 0) {
      stale.emplace_back(name);
    }
  }
  for (const std::wstring& name : stale) {
    RegDeleteTreeW(instances, name.c_str());
    RegDeleteKeyW(instances, name.c_str());
  }
  RegCloseKey(instances);
}

// Purging before the mapper calls keeps old instance keys of this class from lingering beside the
// new entry.
HRESULT RegisterFilter(bool do_register) {
  PurgeStaleInstances();
  if (do_register) {
    const HRESULT hr = RegisterServerKeys();
    if (FAILED(hr)) return hr;
  } else {
    // Removal goes on even when the class key cannot be deleted.
    UnregisterServerKeys();
  }

  // S_OK and S_FALSE both need a matching CoUninitialize; any other result, such as a different
  // threading mode already set, must not be undone.
  const HRESULT init = CoInitialize(nullptr);
  IFilterMapper2* mapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&mapper));
  if (SUCCEEDED(hr)) {
    // Both the named and the unnamed entries are dropped, so registering again leaves exactly one.
    mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, kCameraName, kFilterClsid);
    mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, kFilterClsid);
    if (do_register) {
      // Merit "do not use": graph building never picks the camera on its own.
      static const REGPINTYPES kTypes = {&MEDIATYPE_Video, &GUID_NULL};
      static const REGFILTERPINS kPins = {
          const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kTypes};
      REGFILTER2 record{};
      record.dwVersion = 1;
      record.dwMerit = MERIT_DO_NOT_USE;
      record.cPins = 1;
      record.rgPins = &kPins;
      hr = mapper->RegisterFilter(kFilterClsid, kCameraName, nullptr, &CLSID_VideoInputDeviceCategory,
                                  kCameraName, &record);
    }
    mapper->Release();
  }
  CoFreeUnusedLibraries();
  if (init == S_OK || init == S_FALSE) CoUninitialize();

  // Registration reports the mapper's result, or the failure to create the mapper.
  if (do_register) return hr;
  PurgeStaleInstances();
  return S_OK;
}

}  // namespace qvcam::dshow

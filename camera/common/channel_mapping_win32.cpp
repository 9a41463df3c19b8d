/*
 * Implements the channel mapping on Windows with a page-file-backed file mapping.
 * create_or_open_mapping builds an optional security descriptor from SDDL, then creates or opens
 * the named section at the given size and maps a view of it. A failure is reported with its step
 * and GetLastError. close_mapping releases the view and the handle.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include "camera/common/channel_mapping.h"

namespace qvcam::camera {

std::string posix_shm_name(const std::string& name) { return name; }

namespace {

std::wstring widen(const std::string& text) {
  std::wstring out;
  for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));  // names are ASCII
  return out;
}

}  // namespace

MappingResult create_or_open_mapping(const std::string& name, const char* sddl, size_t bytes,
                                     ChannelMapping& out) {
  out = {};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The descriptor is built only when SDDL is given; otherwise the mapping gets default security.
  if (sddl && !ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1,
                                                                    &descriptor, nullptr)) {
    return {MappingStep::security_descriptor, static_cast<int64_t>(GetLastError())};
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  // CreateFileMappingW takes the size as high and low 32-bit halves; 5 GiB gives high 1 and low
  // 0x40000000.
  const uint64_t size = bytes;
  // An existing object of that name is opened by the same call; that is not an error.
  HANDLE handle = CreateFileMappingW(INVALID_HANDLE_VALUE, descriptor ? &attributes : nullptr, PAGE_READWRITE,
                                     static_cast<DWORD>(size >> 32), static_cast<DWORD>(size & 0xFFFFFFFFu),
                                     widen(name).c_str());
  // The error is captured before LocalFree, which may overwrite the thread's last error.
  const DWORD create_error = handle ? 0 : GetLastError();
  if (descriptor) LocalFree(descriptor);
  if (!handle) return {MappingStep::create, static_cast<int64_t>(create_error)};
  void* view = MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
  if (!view) {
    const DWORD error = GetLastError();
    // The handle is closed again so that `out` stays closed when the view cannot be mapped.
    CloseHandle(handle);
    return {MappingStep::map, static_cast<int64_t>(error)};
  }
  out.handle = reinterpret_cast<intptr_t>(handle);
  out.view = static_cast<uint8_t*>(view);
  out.bytes = bytes;
  return {};
}

void close_mapping(ChannelMapping& mapping) {
  if (mapping.view) UnmapViewOfFile(mapping.view);
  if (mapping.handle) CloseHandle(reinterpret_cast<HANDLE>(mapping.handle));
  mapping = {};
}

void remove_mapping_name(const std::string&) {}

}  // namespace qvcam::camera

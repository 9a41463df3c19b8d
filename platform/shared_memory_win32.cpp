/*
 * Implements SharedMemory on Windows with named pagefile-backed file mappings. create converts the
 * UTF-8 name and optional SDDL text to wide strings and calls CreateFileMappingW, which opens an
 * existing mapping of that name instead of failing. It then maps a view of the requested size,
 * while open_existing only opens and maps. The mapping handle is kept beside the view until close.
 * posix_name and remove do nothing here, since a mapping goes away with its last handle.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <string>
#include <utility>

#include "platform/shared_memory.h"

namespace qvcam::shm {
namespace {

// Builds an Error from a Win32 code: the system message with trailing whitespace and line breaks
// trimmed, or "Windows error" when none is found, then " (os error N)"; the code itself is kept as
// the error's number.
Error windows_error(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
      code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && std::string_view(" \t\r\n\v\f").find(message.back()) != std::string_view::npos) {
    message.pop_back();
  }
  if (message.empty()) message = "Windows error";
  return Error{message + " (os error " + std::to_string(code) + ")", static_cast<int>(code)};
}

std::wstring wide(std::string_view text) {
  // Two passes: the first asks for the length in UTF-16 units, the second converts; a failed
  // conversion gives empty text.
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::string posix_name(std::string_view) { return {}; }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept { *this = std::move(other); }

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    // This object's view and handle are released first; the moved-from object is left with no view
    // and handle -1, so its destructor closes nothing.
    close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<SharedMemory> SharedMemory::create(std::string_view name, size_t size, std::string_view sddl) {
  std::wstring wname = wide(name);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!sddl.empty()) {
    std::wstring wsddl = wide(sddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wsddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
      return windows_error(GetLastError());
    }
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  // The 64-bit size is split into high and low DWORDs; for example 0x100000010 bytes gives high 1
  // and low 0x10.
  uint64_t wanted = size;
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, descriptor != nullptr ? &attributes : nullptr,
                                      PAGE_READWRITE, static_cast<DWORD>(wanted >> 32),
                                      static_cast<DWORD>(wanted & 0xFFFFFFFFu), wname.c_str());
  // Read before LocalFree, which may overwrite the last error.
  DWORD code = GetLastError();
  if (descriptor != nullptr) LocalFree(descriptor);
  if (mapping == nullptr) return windows_error(code);
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    code = GetLastError();
    CloseHandle(mapping);
    return windows_error(code);
  }
  SharedMemory out;
  out.data_ = static_cast<std::byte*>(view);
  out.size_ = size;
  out.handle_ = reinterpret_cast<intptr_t>(mapping);
  return out;
}

Result<SharedMemory> SharedMemory::open_existing(std::string_view name, size_t size) {
  std::wstring wname = wide(name);
  // Only read and write access is asked; a mapping whose access list denies it fails here with the
  // system's error.
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, wname.c_str());
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) return windows_error(GetLastError());
  // A view longer than the mapping fails here, so a smaller mapping is never mapped.
  void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (view == nullptr) {
    DWORD code = GetLastError();
    CloseHandle(mapping);
    return windows_error(code);
  }
  SharedMemory out;
  out.data_ = static_cast<std::byte*>(view);
  out.size_ = size;
  out.handle_ = reinterpret_cast<intptr_t>(mapping);
  return out;
}

void SharedMemory::close() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  // Both -1 and 0 mean no handle, so a never-opened or already-closed object closes nothing.
  if (handle_ != -1 && handle_ != 0) CloseHandle(as_handle(handle_));
  data_ = nullptr;
  size_ = 0;
  handle_ = -1;
}

void remove(std::string_view) {}

}  // namespace qvcam::shm

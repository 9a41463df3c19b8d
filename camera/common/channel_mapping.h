#pragma once
// Create-or-open of the named frame-channel mapping, the only operating-system call the reader
// needs. Windows: a page-file-backed file mapping with a security descriptor. Here: a POSIX
// shared-memory object, "Local\Name" as "/Name" and "Global\Name" as "/Global.Name".
#include <cstddef>
#include <cstdint>
#include <string>

namespace qvcam::camera {

struct ChannelMapping {
  intptr_t handle = 0;      // HANDLE on Windows, file descriptor + 1 here; 0 when closed
  uint8_t* view = nullptr;  // the mapped bytes; null when closed
  size_t bytes = 0;
};

// The step of create_or_open_mapping that failed, with the operating system's error code.
enum class MappingStep { none, security_descriptor, create, map };
struct MappingResult {
  MappingStep failed = MappingStep::none;
  int64_t error = 0;
  bool ok() const { return failed == MappingStep::none; }
};

// Creates `name` with `bytes` bytes (all zero) or opens it when it exists, and maps all of it.
// `sddl` is the security descriptor given to a newly created object (Windows only). On failure
// `out` stays closed: a handle obtained before a failed map is closed again.
MappingResult create_or_open_mapping(const std::string& name, const char* sddl, size_t bytes,
                                     ChannelMapping& out);

// Unmaps and closes; does nothing on a closed mapping.
void close_mapping(ChannelMapping& mapping);

// Removes the name so the next create starts from zero. Windows objects vanish with their last
// handle, so there this does nothing; tests use it to leave no object behind here.
void remove_mapping_name(const std::string& name);

// The POSIX object name of a mapping name, as platform/shared_memory_name.h forms it.
std::string posix_shm_name(const std::string& name);

}  // namespace qvcam::camera

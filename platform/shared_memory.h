#pragma once
// Named shared memory (Windows file mappings). On Linux a name "Local\X" is the POSIX object "/X"
// and "Global\X" is "/Global.X", so every process of the user finds the same object (behind
// QVCAM_SHM_PREFIX when set; see shared_memory_name.h).
//
// One difference stays visible: a Windows mapping dies with its last handle, a POSIX object
// lives until `remove` unlinks it. Whoever plays the creating side on Linux removes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace qvcam::shm {

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory() { close(); }
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the named object with `size` bytes (all zero when new) and maps it read-write; an
  // object that already exists is opened instead, as CreateFileMappingW does. `sddl`, when not
  // empty, is the security descriptor of a new Windows object (ignored on Linux). Any thread.
  static Result<SharedMemory> create(std::string_view name, size_t size, std::string_view sddl = {});

  // Maps `size` bytes of an existing object read-write. Fails when there is no such object, no
  // access, or the object is smaller than `size` (never maps past its end). Any thread.
  static Result<SharedMemory> open_existing(std::string_view name, size_t size);

  // Unmaps the view and closes the handle; failures are ignored. Safe to repeat.
  void close();

  bool is_open() const { return data_ != nullptr; }
  std::byte* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  std::byte* data_ = nullptr;
  size_t size_ = 0;
  intptr_t handle_ = -1;  // file descriptor (Linux) or HANDLE (Windows)
};

// Deletes the named object so a later create starts from zero; does nothing on Windows, where
// the last handle's close does that. Any thread.
void remove(std::string_view name);

// The POSIX object name for a Windows mapping name, prefix included, or an empty text when it
// has none.
std::string posix_name(std::string_view name);

}  // namespace qvcam::shm

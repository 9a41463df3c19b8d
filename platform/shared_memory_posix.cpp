/*
 * Maps named POSIX shared memory objects for SharedMemory. The Windows-style name becomes an
 * object name, and shm_open opens the object. The object is then checked to belong to this user
 * with no one else able to write it, and is mapped shared read-write. The descriptor stays open
 * alongside the view until close; remove unlinks the name, which otherwise outlives every process.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/shared_memory.h"
#include "platform/shared_memory_name.h"

namespace qvcam::shm {
namespace {

Error name_error(std::string_view name) {
  return Error{"not a shared memory name: " + std::string(name), EINVAL};
}

// errno is read before close, which may change it, and the descriptor is closed on every failure
// path so nothing leaks.
Result<SharedMemory> fail_closed(int fd) {
  int code = errno;
  ::close(fd);
  return os_error(code);
}

// An object another account made, or may write: as if access were denied.
Result<SharedMemory> refused(int fd) {
  ::close(fd);
  return os_error(EACCES);
}

}  // namespace

std::string posix_name(std::string_view name) { return posix_object_name(name); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept { *this = std::move(other); }

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<SharedMemory> SharedMemory::create(std::string_view name, size_t size, std::string_view /*sddl*/) {
  std::string object = posix_name(name);
  if (object.empty() || size == 0) return name_error(name);
  // The 0600 mode only applies when the object is new; an existing object keeps its owner and
  // mode, which is why the ownership check follows even after O_CREAT.
  int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_closed(fd);
  if (!private_to_this_user(st)) return refused(fd);
  // A new object is empty; one that exists keeps its size and contents, as on Windows.
  if (static_cast<uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return fail_closed(fd);
  }
  // Example: asking 4096 bytes of an existing 8192-byte object keeps 8192 and maps the first 4096;
  // asking 8192 bytes of a 4096-byte object grows it to 8192, with the added bytes zero.
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return fail_closed(fd);
  SharedMemory out;
  out.data_ = static_cast<std::byte*>(view);
  out.size_ = size;
  out.handle_ = fd;
  return out;
}

Result<SharedMemory> SharedMemory::open_existing(std::string_view name, size_t size) {
  std::string object = posix_name(name);
  if (object.empty() || size == 0) return name_error(name);
  int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_closed(fd);
  if (!private_to_this_user(st)) return refused(fd);
  // Mapping past the end of a smaller object would fault on first touch, not here.
  if (static_cast<uint64_t>(st.st_size) < size) {
    ::close(fd);
    return os_error(EACCES);
  }
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return fail_closed(fd);
  SharedMemory out;
  out.data_ = static_cast<std::byte*>(view);
  out.size_ = size;
  out.handle_ = fd;
  return out;
}

void SharedMemory::close() {
  // Each step checks its own field, and every field is reset, so a second call does nothing and
  // is_open turns false.
  if (data_ != nullptr) ::munmap(data_, size_);
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  data_ = nullptr;
  size_ = 0;
  handle_ = -1;
}

void remove(std::string_view name) {
  std::string object = posix_name(name);
  // A name with no object name is skipped; the result of shm_unlink is not checked, so removing an
  // absent object has no visible effect.
  if (!object.empty()) ::shm_unlink(object.c_str());
}

}  // namespace qvcam::shm

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "camera/common/channel_mapping.h"
#include "platform/shared_memory_name.h"

namespace qvcam::camera {

std::string posix_shm_name(const std::string& name) { return shm::posix_object_name(name); }

MappingResult create_or_open_mapping(const std::string& name, const char* /*sddl*/, size_t bytes,
                                     ChannelMapping& out) {
  out = {};
  const std::string shm = posix_shm_name(name);
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {MappingStep::create, errno};
  // A new object is empty; growing it zero-fills. An existing one keeps its bytes. Sizing
  // belongs to the map step: the object itself exists by now. One that another account made
  // first, or may write, is refused (as Windows' access list keeps other accounts out).
  struct stat st {};
  const bool known = fstat(fd, &st) == 0;
  if (known && !shm::private_to_this_user(st)) {
    close(fd);
    return {MappingStep::create, EACCES};
  }
  if (!known ||
      (static_cast<size_t>(st.st_size) < bytes && ftruncate(fd, static_cast<off_t>(bytes)) != 0)) {
    int error = errno;
    close(fd);
    return {MappingStep::map, error};
  }
  void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    int error = errno;
    close(fd);
    return {MappingStep::map, error};
  }
  out.handle = fd + 1;
  out.view = static_cast<uint8_t*>(view);
  out.bytes = bytes;
  return {};
}

void close_mapping(ChannelMapping& mapping) {
  if (mapping.view) munmap(mapping.view, mapping.bytes);
  if (mapping.handle) close(static_cast<int>(mapping.handle - 1));
  mapping = {};
}

void remove_mapping_name(const std::string& name) { shm_unlink(posix_shm_name(name).c_str()); }

}  // namespace qvcam::camera

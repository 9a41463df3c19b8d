#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <mutex>

namespace qvcam::dynamic_library {

Result<Handle> load(const std::string& path) {
  // A relative name would make the loader search its folders: only full paths are loaded.
  if (path.empty() || path.front() != '/') {
    return Error{path + ": not a full path", kModuleNotFound};
  }
  // dlerror() is one text per thread, but keep load and text together against other loaders.
  static std::mutex loading;
  std::lock_guard guard(loading);
  ::dlerror();
  void* native = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (native) return Handle{native};
  const char* text = ::dlerror();
  std::string message = text ? text : "unknown loader failure";
  // The loader says "No such file or directory" for the file itself and for a missing dependency.
  int code = message.find("No such file or directory") != std::string::npos ? kModuleNotFound : kBadImage;
  return Error{message, code};
}

void* symbol(Handle library, const char* name) {
  if (!library.native) return nullptr;
  return ::dlsym(library.native, name);
}

}  // namespace qvcam::dynamic_library

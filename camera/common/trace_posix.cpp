#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "camera/common/trace_os.h"
#include "platform/program_file.h"

namespace qvcam::camera::trace_os {

std::optional<std::string> environment(const char* name, size_t max_units) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  if (utf16_cut(value, max_units + 1).size() > max_units) return std::nullopt;
  return std::string(value);
}

namespace {

// Only a regular file of its own takes the lines, as in the program's files layer (which this
// portable core does not link): a link is not followed and a pipe is never waited on.
bool append_at(int at, const char* name, std::string_view bytes) {
  int fd = ::openat(at, name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  int flags = ok ? ::fcntl(fd, F_GETFL) : -1;
  ok = ok && flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  while (ok && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

bool append(const std::string& path, std::string_view bytes) { return append_at(AT_FDCWD, path.c_str(), bytes); }

bool append_below(const std::string& base, const std::vector<std::string>& folders, const std::string& name,
                  std::string_view bytes) {
  // The base is what the variable names; every folder below it is opened without following.
  int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& folder : folders) {
    if (at < 0) return false;
    (void)::mkdirat(at, folder.c_str(), 0755);
    int next = ::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  if (at < 0) return false;
  bool ok = append_at(at, name.c_str(), bytes);
  ::close(at);
  return ok;
}

char separator() { return '/'; }

LocalStamp local_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  return {static_cast<unsigned>(t.tm_year + 1900),
          static_cast<unsigned>(t.tm_mon + 1),
          static_cast<unsigned>(t.tm_mday),
          static_cast<unsigned>(t.tm_hour),
          static_cast<unsigned>(t.tm_min),
          static_cast<unsigned>(t.tm_sec),
          static_cast<unsigned>(ts.tv_nsec / 1'000'000)};
}

std::string host_program_name() {
  int error = 0;
  auto exe = program_file::current(error);
  return error != 0 ? std::string("unknown") : std::filesystem::path(exe).filename().string();
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

// No event tracing here: the sink of set_trace_event_sink stands in for a consumer.
bool provider_register() { return false; }
void provider_unregister() {}
void provider_write(std::u16string_view) {}

}  // namespace qvcam::camera::trace_os

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

bool append(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

void make_folder(const std::string& path) { ::mkdir(path.c_str(), 0755); }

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

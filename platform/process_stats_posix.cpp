#include "platform/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"

namespace qvcam::process {
namespace {

// The fields of /proc/<id>/stat after the command name, which may hold spaces and parentheses.
std::optional<std::vector<std::string>> stat_fields(uint32_t id) {
  auto text = files::read_all("/proc/" + std::to_string(id) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // fields[0] is the state (stat field 3)
}

std::optional<uint64_t> field_u64(const std::vector<std::string>& fields, size_t stat_number) {
  size_t index = stat_number - 3;
  if (index >= fields.size()) return std::nullopt;
  char* end = nullptr;
  auto value = std::strtoull(fields[index].c_str(), &end, 10);
  if (end == fields[index].c_str() || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::vector<std::pair<uint32_t, uint32_t>>> parent_pairs() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  while (auto* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    auto id = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    auto fields = stat_fields(static_cast<uint32_t>(id));
    if (!fields) continue;  // ended meanwhile
    if (auto parent = field_u64(*fields, 4))
      pairs.emplace_back(static_cast<uint32_t>(id), static_cast<uint32_t>(*parent));
  }
  return pairs;
}

std::optional<uint64_t> cycles_used(uint32_t id) {
  auto fields = stat_fields(id);
  if (!fields) return std::nullopt;
  auto user = field_u64(*fields, 14);
  auto system = field_u64(*fields, 15);
  if (!user || !system) return std::nullopt;
  static const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(static_cast<double>(*user + *system) / ticks_per_second * cycle_rate());
}

Throttling power_throttling(uint32_t id) {
  auto fields = stat_fields(id);
  if (!fields) return Throttling::unanswered;
  auto policy = field_u64(*fields, 41);
  if (!policy) return Throttling::unanswered;
  constexpr uint64_t kIdleClass = 5;
  return *policy == kIdleClass ? Throttling::throttled : Throttling::not_throttled;
}

double cycle_rate() {
  static const double rate = [] {
    auto text = files::read_all("/proc/cpuinfo");
    if (text) {
      std::istringstream lines(*text);
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("cpu MHz")) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        double mhz = std::strtod(line.c_str() + colon + 1, nullptr);
        if (mhz > 0) return mhz * 1e6;
      }
    }
    return 1e9;  // no figure: count one cycle per nanosecond
  }();
  return rate;
}

unsigned logical_processors() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace qvcam::process

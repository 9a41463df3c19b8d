/*
 * Reads process facts from /proc/<id>/stat and turns processor time into cycles. stat_fields
 * splits the fields after the command name, and field_u64 maps a stat field number, counted from
 * 1, onto that list, so parent_pairs, cycles_used and power_throttling share one parse.
 * cycles_used scales ticks by processor_cycles_per_second, whose first call blocks while it
 * measures; the rate then stays fixed for the process.
 */
#include "platform/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/registry.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace qvcam::process {
namespace {

// The fields of /proc/<id>/stat after the command name, which may hold spaces and parentheses.
std::optional<std::vector<std::string>> stat_fields(uint32_t id) {
  auto text = files::read_all("/proc/" + std::to_string(id) + "/stat");
  if (!text) return std::nullopt;
  // The last ')' ends the command name, because the name itself may hold ')' or spaces.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // fields[0] is the state (stat field 3)
}

std::optional<uint64_t> field_u64(const std::vector<std::string>& fields, size_t stat_number) {
  // A field number below 3 wraps to a huge index and so yields nothing.
  size_t index = stat_number - 3;
  if (index >= fields.size()) return std::nullopt;
  char* end = nullptr;
  auto value = std::strtoull(fields[index].c_str(), &end, 10);
  // An empty field or one with trailing characters yields nothing rather than a partial number.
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
    // Only all-digit entries are processes; names such as "self" are skipped.
    if (end == entry->d_name || *end != '\0') continue;
    auto fields = stat_fields(static_cast<uint32_t>(id));
    if (!fields) continue;  // ended meanwhile
    // Stat field 4 is the parent's id; a process whose field 4 is unreadable is left out of the
    // list.
    if (auto parent = field_u64(*fields, 4))
      pairs.emplace_back(static_cast<uint32_t>(id), static_cast<uint32_t>(*parent));
  }
  return pairs;
}

std::optional<uint64_t> cycles_used(uint32_t id) {
  auto fields = stat_fields(id);
  if (!fields) return std::nullopt;
  // Fields 14 and 15 are user and system time in clock ticks: 250 ticks at 100 per second is 2.5
  // s, times 3e9 cycles per second gives 7.5e9.
  auto user = field_u64(*fields, 14);
  auto system = field_u64(*fields, 15);
  if (!user || !system) return std::nullopt;
  static const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(static_cast<double>(*user + *system) / ticks_per_second *
                               processor_cycles_per_second());
}

Throttling power_throttling(uint32_t id) {
  auto fields = stat_fields(id);
  if (!fields) return Throttling::unanswered;
  // Stat field 41 is the scheduling policy.
  auto policy = field_u64(*fields, 41);
  if (!policy) return Throttling::unanswered;
  constexpr uint64_t kIdleClass = 5;
  return *policy == kIdleClass ? Throttling::throttled : Throttling::not_throttled;
}

namespace {

uint64_t cycle_counter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  // A zero counter makes the measured rate 0, so choose_cycle_rate takes the registry figure or 2
  // GHz.
  return 0;  // no counter: the registry's figure decides
#endif
}

// Throw-away arithmetic until `span` has passed on the monotonic clock, read on every pass.
void spin_for(std::chrono::steady_clock::duration span) {
  // volatile keeps the arithmetic from being dropped, so the loop really keeps the processor busy.
  volatile uint64_t sink = 1;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < span) sink = sink * 6364136223846793005u + 1;
}

}  // namespace

double choose_cycle_rate(double measured, std::optional<uint32_t> registry_mhz) {
  double registry = registry_mhz ? static_cast<double>(*registry_mhz) * 1e6 : 0;
  // A NaN measurement, such as 0 cycles over 0 seconds, falls back to the registry: measured 2.9e9
  // with 3000 MHz gives 3e9, and measured 0 with no registry value gives 0, hence 2e9.
  double best = std::isnan(measured) ? registry : std::max(measured, registry);
  return best > 2e8 ? best : 2e9;
}

std::optional<uint32_t> cpuinfo_mhz(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("cpu MHz")) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    double mhz = std::strtod(line.c_str() + colon + 1, &end);
    // !(mhz >= 1) also rejects NaN; a figure above 4e9 is skipped and the next "cpu MHz" line is
    // tried.
    if (end == line.c_str() + colon + 1 || !(mhz >= 1) || mhz > 4e9) continue;
    return static_cast<uint32_t>(std::lround(mhz));
  }
  return std::nullopt;
}

double processor_cycles_per_second() {
  // A function-local static is initialised once; concurrent first callers wait for that one
  // measurement.
  static const double rate = [] {
    using namespace std::chrono_literals;
    spin_for(400ms);
    uint64_t c0 = cycle_counter();
    auto t0 = std::chrono::steady_clock::now();
    spin_for(300ms);
    uint64_t c1 = cycle_counter();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A counter that reads lower after the spin counts as no cycles.
    double measured = static_cast<double>(c1 >= c0 ? c1 - c0 : 0) / seconds;
    return choose_cycle_rate(measured,
                             registry::get_dword(registry::Root::local_machine, kProcessorKey, "~MHz"));
  }();
  return rate;
}

unsigned logical_processors() {
  unsigned n = std::thread::hardware_concurrency();
  // Zero means the count is unknown, and callers get 1 so they never divide by zero.
  return n == 0 ? 1 : n;
}

}  // namespace qvcam::process

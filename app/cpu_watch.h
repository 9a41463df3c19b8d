#pragma once
// How much processor the program and its child processes (above all the web view's) take: a line
// in the daily log every 30 s, and a report of whether the system slows them down for power.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/process_stats.h"
#include "platform/result.h"

namespace qvcam::app {

// The camera-demand watcher's tick, printed in the load line.
inline constexpr int kClassAppCheckMs = 50;

// The process queries the watcher and the report use; tests put in a scripted system.
class ProcessQueries {
 public:
  virtual ~ProcessQueries() = default;
  virtual std::optional<std::vector<std::pair<uint32_t, uint32_t>>> parent_pairs() = 0;
  virtual std::optional<uint64_t> cycles_used(uint32_t id) = 0;
  virtual process::Throttling power_throttling(uint32_t id) = 0;
};

ProcessQueries& system_process_queries();

// `own` and every process whose chain of parents leads to it (no order). Without the list, `own`.
std::vector<uint32_t> process_tree(uint32_t own,
                                   const std::optional<std::vector<std::pair<uint32_t, uint32_t>>>& pairs);

// "power throttling: app no, web view 1 of 4 processes throttled (1 could not be asked)".
std::string power_throttle_report(ProcessQueries& queries, uint32_t own);

inline constexpr const char* kPowerThrottleUnknown = "power throttling: unknown";

// Command `power_throttle`: the report's text, or kPowerThrottleUnknown when the probe fails.
// Runs on a blocking worker thread.
Result<nlohmann::json> power_throttle(ProcessQueries& queries, uint32_t own);

// One reading after another; each tick after the first logs the share of the processor used.
class CpuWatch {
 public:
  CpuWatch(ProcessQueries& queries, Clock& clock, double logical_processors, uint32_t own, double cycle_rate);
  void tick();

 private:
  ProcessQueries& queries_;
  Clock& clock_;
  double processors_;
  uint32_t own_;
  double rate_;
  std::vector<std::pair<uint32_t, uint64_t>> previous_;
  MonoTime previous_time_;
};

// The thread "cpu-log": logs the cycle rate, then ticks every 30 s on `clock` until `stop` is set
// (the program never sets it; tests do).
void cpu_watch_thread(ProcessQueries& queries, Clock& clock, double logical_processors, uint32_t own,
                      double cycle_rate, const std::atomic<bool>& stop);

}  // namespace qvcam::app

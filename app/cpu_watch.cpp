/*
 * Measures how the app and the processes under it use the processor, and whether they are
 * power-throttled. process_tree finds the app's descendants from parent-child pairs, and both the
 * throttling report and CpuWatch walk that tree through ProcessQueries. Each CpuWatch tick reads
 * cycle counts, compares them with the previous tick's, and logs shares of the whole PC.
 * cpu_watch_thread ticks every 30 seconds until stop is set.
 */
#include "app/cpu_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "platform/log.h"

namespace qvcam::app {
namespace {

// Forwards each query to the process functions; system_process_queries hands out one shared
// instance.
class SystemQueries final : public ProcessQueries {
 public:
  std::optional<std::vector<std::pair<uint32_t, uint32_t>>> parent_pairs() override {
    return process::parent_pairs();
  }
  std::optional<uint64_t> cycles_used(uint32_t id) override { return process::cycles_used(id); }
  process::Throttling power_throttling(uint32_t id) override { return process::power_throttling(id); }
};

const char* word(process::Throttling t) {
  switch (t) {
    case process::Throttling::not_throttled:
      return "no";
    case process::Throttling::throttled:
      return "YES";
    case process::Throttling::unanswered:
      break;
  }
  return "unknown";
}

// NaN and values at or below zero give 0, and values too large for 32 bits give the maximum.
// Others are truncated, so 7.9 gives 7.
uint32_t whole_processors(double n) {
  if (!(n > 0)) return 0;
  if (n >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(n);
}

}  // namespace

ProcessQueries& system_process_queries() {
  static SystemQueries queries;
  return queries;
}

std::vector<uint32_t> process_tree(uint32_t own,
                                   const std::optional<std::vector<std::pair<uint32_t, uint32_t>>>& pairs) {
  std::set<uint32_t> tree{own};
  if (pairs) {
    // A later entry for the same id replaces an earlier one.
    std::map<uint32_t, uint32_t> parent_of(pairs->begin(), pairs->end());
    // The range constructor keeps the first entry of each id, so this pass rewrites them in order.
    for (const auto& [id, parent] : *pairs) parent_of[id] = parent;
    // Passes repeat until one adds nothing, because the map is walked in id order. With own 10, 5
    // under 10 and 3 under 5, the first pass meets 3 before 5 is in the tree, and the second adds
    // it. Self-parented ids are skipped; the answer is sorted and holds own even without pairs.
    for (bool added = true; added;) {
      added = false;
      for (const auto& [id, parent] : parent_of) {
        if (id != parent && tree.count(parent) && tree.insert(id).second) added = true;
      }
    }
  }
  return {tree.begin(), tree.end()};
}

std::string power_throttle_report(ProcessQueries& queries, uint32_t own) {
  const char* own_word = word(queries.power_throttling(own));
  // others counts the tree without own, so 4 others with 1 throttled and 1 unanswered give "1 of 4
  // processes throttled (1 could not be asked)".
  size_t others = 0, throttled = 0, unanswered = 0;
  for (uint32_t id : process_tree(own, queries.parent_pairs())) {
    if (id == own) continue;
    ++others;
    auto state = queries.power_throttling(id);
    if (state == process::Throttling::throttled) ++throttled;
    if (state == process::Throttling::unanswered) ++unanswered;
  }
  auto text = fmt::format("power throttling: app {}, web view {} of {} processes throttled", own_word,
                          throttled, others);
  if (unanswered > 0) text += fmt::format(" ({} could not be asked)", unanswered);
  return text;
}

Result<nlohmann::json> power_throttle(ProcessQueries& queries, uint32_t own) {
  // The command always answers a text: a probe that fails on its worker is "unknown".
  try {
    return nlohmann::json(power_throttle_report(queries, own));
  } catch (...) {
    return nlohmann::json(kPowerThrottleUnknown);
  }
}

CpuWatch::CpuWatch(ProcessQueries& queries, Clock& clock, double logical_processors, uint32_t own,
                   double cycle_rate)
    : queries_(queries),
      clock_(clock),
      processors_(logical_processors),
      own_(own),
      rate_(cycle_rate),
      previous_time_(clock.now()) {}

void CpuWatch::tick() {
  std::vector<std::pair<uint32_t, uint64_t>> reading;
  for (uint32_t id : process_tree(own_, queries_.parent_pairs())) {
    // A process whose cycle count cannot be read is left out of this reading.
    if (auto cycles = queries_.cycles_used(id)) reading.emplace_back(id, *cycles);
  }
  auto now = clock_.now();
  double elapsed = std::chrono::duration<double>(now - previous_time_).count();
  // The first tick only records a baseline, as does any tick within a second of the last; the
  // reading still replaces the previous one below.
  if (!previous_.empty() && elapsed > 1.0) {
    double app = 0, web_view = 0;
    for (const auto& [id, cycles] : reading) {
      auto before = std::find_if(previous_.begin(), previous_.end(),
                                 [id = id](const auto& p) { return p.first == id; });
      // An id absent last time counts from 0, so all its cycles are charged to this interval.
      uint64_t base = before == previous_.end() ? 0 : before->second;
      uint64_t used = cycles > base ? cycles - base : 0;  // a reused id may count lower: 0
      double seconds = static_cast<double>(used) / rate_;
      (id == own_ ? app : web_view) += seconds;
    }
    // For example, 6e9 cycles at a rate of 3e9 is 2 seconds. Over 30 seconds on 4 processors the
    // capacity is 120 seconds, so the share is 1.7%.
    double capacity = elapsed * processors_;
    log_line(
        "app",
        fmt::format("processor: {:.1f}% of this PC (app {:.1f}%, web view {:.1f}%; {} logical processors; "
                    "class-app check every {} ms)",
                    (app + web_view) * 100 / capacity, app * 100 / capacity, web_view * 100 / capacity,
                    whole_processors(processors_), kClassAppCheckMs));
  }
  previous_ = std::move(reading);
  previous_time_ = now;
}

void cpu_watch_thread(ProcessQueries& queries, Clock& clock, double logical_processors, uint32_t own,
                      double cycle_rate, const std::atomic<bool>& stop) {
  log_line("app", fmt::format("processor lines count processor cycles, this PC runs at {:.2f} GHz",
                              cycle_rate / 1e9));
  CpuWatch watch(queries, clock, logical_processors, own, cycle_rate);
  std::mutex mutex;
  std::condition_variable cv;
  while (!stop) {
    watch.tick();
    std::unique_lock lock(mutex);
    // Sleeps 30 seconds between ticks; the loop checks stop before each tick.
    clock.wait_until(lock, cv, clock.now() + std::chrono::seconds(30), [&] { return stop.load(); });
  }
}

}  // namespace qvcam::app

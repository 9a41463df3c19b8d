#pragma once
// What the system tells about processes: who is whose parent, processor use, and whether the
// system slows a process down to save power. Linux: /proc.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qvcam::process {

// (process id, parent id) of every process, or nothing when the list cannot be taken.
std::optional<std::vector<std::pair<uint32_t, uint32_t>>> parent_pairs();

// Processor cycles the process has used so far, or nothing when it cannot be asked. Linux counts
// processor time, given here in cycles at `cycle_rate()`.
std::optional<uint64_t> cycles_used(uint32_t id);

enum class Throttling { not_throttled, throttled, unanswered };
// Linux: a process under the idle scheduling class runs only when nothing else wants the
// processor, which is what power throttling does to a process.
Throttling power_throttling(uint32_t id);

// The processor's cycles per second (its nominal clock), measured once. Any thread.
double cycle_rate();

// Logical processors; 1 when the system says 0.
unsigned logical_processors();

}  // namespace qvcam::process

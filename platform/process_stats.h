#pragma once
// What the system tells about processes: who is whose parent, processor use, and whether the
// system slows a process down to save power. Linux: /proc.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvcam::process {

// (process id, parent id) of every process, or nothing when the list cannot be taken.
std::optional<std::vector<std::pair<uint32_t, uint32_t>>> parent_pairs();

// Processor cycles the process has used so far, or nothing when it cannot be asked. Linux counts
// processor time, given here in cycles at `processor_cycles_per_second()`.
std::optional<uint64_t> cycles_used(uint32_t id);

enum class Throttling { not_throttled, throttled, unanswered };
// Linux: a process under the idle scheduling class runs only when nothing else wants the
// processor, which is what power throttling does to a process.
Throttling power_throttling(uint32_t id);

// The registry key whose DWORD "~MHz" holds the processor's rated clock.
inline constexpr const char* kProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

// The processor's cycles per second, for the whole program: the time-stamp counter counted over a
// 300 ms spin (after a 400 ms warm-up) against the registry's "~MHz". Measured once; the first
// caller blocks about 700 ms. Any thread.
double processor_cycles_per_second();

// The larger of the measured rate and the registry's MHz figure; 2 GHz when that is not above
// 200 MHz.
double choose_cycle_rate(double measured, std::optional<uint32_t> registry_mhz);

// The first "cpu MHz" figure of /proc/cpuinfo's text, rounded; nothing when none is readable.
std::optional<uint32_t> cpuinfo_mhz(const std::string& text);

// Logical processors; 1 when the system says 0.
unsigned logical_processors();

}  // namespace qvcam::process

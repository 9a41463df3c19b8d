/*
 * Repeats a bin move up to 15 times, pausing 200 ms only while the entry is reported in use.
 */
#include "platform/recycle_bin.h"

namespace qvcam {

TrashOutcome move_to_bin_retrying(RecycleBin& bin, const std::filesystem::path& entry, Clock& clock) {
  TrashOutcome outcome;
  for (int attempt = 0; attempt < 15; ++attempt) {
    outcome = bin.move_to_bin(entry);
    if (outcome.ok() || !outcome.in_use) break;
    clock.sleep_for(std::chrono::milliseconds(200));
  }
  return outcome;
}

}  // namespace qvcam

#pragma once
// The Recycle Bin: moving a file or folder where the teacher can restore it. Linux: the
// freedesktop trash ("files/" and "info/<name>.trashinfo" under the data home's "Trash", or
// ".Trash-<uid>" at the top of another file system).
#include <filesystem>

#include "platform/clock.h"

namespace qvcam {

// The shell's answer: a code (0 is success), whether it reports the operation aborted, and whether
// the system says the entry is in use by another program (Windows: a sharing or lock violation;
// here EBUSY or ETXTBSY). Only that refusal can pass by itself; a missing entry never comes back.
struct TrashOutcome {
  int code = 0;
  bool aborted = false;
  bool in_use = false;
  bool ok() const { return code == 0 && !aborted; }
};

class RecycleBin {
 public:
  virtual ~RecycleBin() = default;
  // Moves the entry into the bin without asking and without showing anything. Any thread.
  virtual TrashOutcome move_to_bin(const std::filesystem::path& entry) = 0;
};

RecycleBin& system_recycle_bin();

// Moves the entry into `bin`, 15 tries at most with a wait of 200 ms after each, asked again only
// while the system says another program holds it (a preview or a virus scan lets go soon); any
// other refusal, a missing entry above all, answers at once. The last outcome. Blocks on `clock`.
TrashOutcome move_to_bin_retrying(RecycleBin& bin, const std::filesystem::path& entry, Clock& clock);

}  // namespace qvcam

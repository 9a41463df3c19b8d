#pragma once
// The Recycle Bin: moving a file or folder where the teacher can restore it. Linux: the
// freedesktop trash ("files/" and "info/<name>.trashinfo" under the data home's "Trash", or
// ".Trash-<uid>" at the top of another file system).
#include <filesystem>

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

}  // namespace qvcam

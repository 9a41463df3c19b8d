#pragma once
// Rewrites a fragmented MP4 recording ("ftyp", "moov", then "moof" + "mdat" pieces) as a regular
// MP4 ("ftyp", one "moov" with complete sample tables, one "mdat"), so that every player shows
// its length and can seek. WebM recordings and regular files are left alone. Only the boxes the
// rewrite needs are read; every size, count and offset is checked against the bytes that hold it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace qvcam::library {

// One run of bytes copied from the input into the new "mdat".
struct CopyRun {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// What the rewrite will write: the input's "ftyp" bytes, the new "moov", the "mdat" header and
// the sample bytes in placement order. `unchanged` when the file needs no rewrite.
struct FinishPlan {
  bool unchanged = false;
  uint64_t ftyp_offset = 0;
  uint64_t ftyp_size = 0;
  std::string moov;
  std::vector<CopyRun> runs;
  uint64_t payload_size = 0;
  uint64_t output_size() const { return ftyp_size + moov.size() + 16 + payload_size; }
};

// The pure part: reads the file's bytes and plans the output, or gives an error text.
Result<FinishPlan> plan_finished_file(const unsigned char* data, size_t size);

// The work file a finish writes beside the recording "<name>.mp4": "<name>.mp4.part".
inline constexpr std::string_view kFinishPartEnd = ".mp4.part";

// Finishes the recording at `file` in place: plans from a read-only mapping, writes
// "<name>.part" through a 1 MiB buffer, checks its size, forces it to the disk, unmaps the input
// and renames the ".part" over the recording. On any failure the recording is untouched and no
// ".part" is left. Holds the recording's lock, so no piece is appended meanwhile; a finished
// MP4 refuses later pieces. Blocking worker thread.
Result<void> finish_recording_job(const std::filesystem::path& file);

// The command: resolves the library path, then runs the job (waiting for the root first).
Result<void> library_finish_recording(const std::string& rel, Clock& clock = system_clock());

}  // namespace qvcam::library

#pragma once
// What the library's renames, moves and deletes did in this run, each under a rising mark. Work
// begun before them (a batch of saves into one folder, a face filter's files) names the mark it
// read when it began, and its writes go where that folder went since, or are refused when it was
// removed: a folder deleted or renamed while pictures are saved into it does not come back.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/result.h"

namespace qvcam::library {

using Mark = std::uint64_t;

// The refusals of a write whose place was removed after its work began.
inline constexpr const char* kFolderRemovedText = "its folder was removed while it was being saved";
inline constexpr const char* kFileRemovedText = "it was removed while it was being saved";

class ArrangementHistory {
 public:
  // Keeps the last `keep` events; older marks then know no history.
  explicit ArrangementHistory(std::size_t keep = 4096) : keep_(keep) {}

  // The mark that the next event gets: work that reads it now is followed through every event
  // recorded after. Marks start at 1. Any thread.
  Mark mark() const;
  // A rename or move (`to`: where it went) or a delete (none). Recorded inside the arranging turn,
  // so that a write in its own turn sees the whole event or none of it. Any thread.
  void note(const std::filesystem::path& from, const std::optional<std::filesystem::path>& to);

  struct Whereabouts {
    enum class Gone { no, itself, with_folder };
    std::filesystem::path now;
    Gone gone = Gone::no;
  };
  // Where `target` is after the events from `since` on: carried along by each rename or move of
  // it or of a folder it lies in (chains too), or gone with a delete of either. A mark this run
  // has not given, or one older than the events kept, knows no history: the target stays. Paths
  // are compared as Windows names them (letter case, trailing dots and spaces). Any thread.
  Whereabouts since(Mark since, const std::filesystem::path& target) const;

 private:
  struct Event {
    Mark mark;
    std::filesystem::path from;
    std::optional<std::filesystem::path> to;
  };
  const std::size_t keep_;
  mutable std::mutex lock_;
  std::deque<Event> events_;
  Mark next_ = 1;
  // The oldest mark whose events are all kept.
  Mark first_known_ = 1;
};

// The one history of this run, recorded by `library_rename`, `library_move` and `library_delete`.
ArrangementHistory& arrangements();

// Where `target` is now for work begun at the mark `since` (none: where it was asked), or why
// not: kFolderRemovedText when a folder it lies in was deleted since, kFileRemovedText when it
// was itself. `remade`: the target itself may have been deleted since and is written again, as a
// write makes a missing file; only a folder removed around it refuses. Any thread; callers hold
// a library turn so that no arrangement lands between this answer and their write.
Result<std::filesystem::path> where_since(const std::optional<Mark>& since, const std::filesystem::path& target,
                                          bool remade = false);

// The "x-since" header: none when absent; a mark when it is a decimal number; otherwise
// "missing x-since", as the library's other headers are refused.
Result<std::optional<Mark>> since_header(const std::optional<std::string>& value);

}  // namespace qvcam::library

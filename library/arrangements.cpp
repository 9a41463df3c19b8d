/*
 * Renames, moves and deletes are kept in a bounded deque under one mutex, each stamped with the
 * next mark. `since` replays the events from a mark on to carry a path along, or stops at a
 * delete. `where_since` turns that answer into a path or a refusal text. `since_header` reads a
 * caller's mark from the "x-since" header.
 */
#include "library/arrangements.h"

#include <charconv>

#include "library/paths.h"

namespace qvcam::library {

Mark ArrangementHistory::mark() const {
  std::lock_guard g(lock_);
  return next_;
}

void ArrangementHistory::note(const path& from, const std::optional<path>& to) {
  std::lock_guard g(lock_);
  events_.push_back({next_++, from, to});
  // After trimming, `first_known_` is the mark of the oldest event still kept. For example, with
  // keep 2 and marks 1, 2 and 3 noted, mark 1 is dropped and `first_known_` becomes 2. With keep 0
  // the deque empties and it becomes `next_`.
  while (events_.size() > keep_) {
    events_.pop_front();
    first_known_ = events_.empty() ? next_ : events_.front().mark;
  }
}

ArrangementHistory::Whereabouts ArrangementHistory::since(Mark since, const path& target) const {
  std::lock_guard g(lock_);
  Whereabouts where{target};
  // A mark below `first_known_` may have lost events to trimming, and one above `next_` was never
  // given; both leave the target where it was. A mark equal to `next_` passes, but no event
  // matches it.
  if (since < first_known_ || since > next_) return where;
  for (const auto& event : events_) {
    // Each test uses the path as followed so far, so chains carry through: a rename of A to B,
    // then B to C, takes A/x to C/x.
    if (event.mark < since || !loosely_inside(event.from, where.now)) continue;
    if (!event.to) {
      where.gone = same_library_path(event.from, where.now) ? Whereabouts::Gone::itself
                                                            : Whereabouts::Gone::with_folder;
      return where;
    }
    // The components below the moved entry keep their names.
    auto rest = where.now.begin();
    // This skips as many components of the followed path as the moved entry has, leaving those
    // below it. For example, from "L/A" to "L/B" turns "L/A/p.png" into "L/B/p.png".
    for (auto f = event.from.begin(); f != event.from.end(); ++f) ++rest;
    path now = *event.to;
    for (; rest != where.now.end(); ++rest) now /= *rest;
    where.now = now;
  }
  return where;
}

ArrangementHistory& arrangements() {
  static ArrangementHistory history;
  return history;
}

Result<path> where_since(const std::optional<Mark>& since, const path& target, bool remade) {
  if (!since) return target;
  auto where = arrangements().since(*since, target);
  using Gone = ArrangementHistory::Whereabouts::Gone;
  if (where.gone == Gone::itself && !remade) return Error{kFileRemovedText};
  if (where.gone == Gone::with_folder) return Error{kFolderRemovedText};
  return where.now;
}

Result<std::optional<Mark>> since_header(const std::optional<std::string>& value) {
  if (!value) return std::optional<Mark>();
  auto text = library_header(value, "x-since");
  if (!text) return text.error();
  Mark mark = 0;
  const char* end = text->data() + text->size();
  // `from_chars` takes no sign or space, and `stop != end` refuses trailing text.
  auto [stop, failed] = std::from_chars(text->data(), end, mark);
  if (text->empty() || failed != std::errc() || stop != end) return Error{"missing x-since"};
  return std::optional<Mark>(mark);
}

}  // namespace qvcam::library

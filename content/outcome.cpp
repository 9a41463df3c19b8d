/*
 * Turns install and refresh outcomes into text for the log. Each variant alternative is printed as
 * its name and fields, and text fields go through quoted_text. outcome_log_text uses plain
 * sentences for the two disk-space cases and falls back on the printed form for the rest.
 * install_of unwraps the install outcome carried by Ran, and both outcome_log_text and
 * finished_well rely on it.
 */
#include "content/outcome.h"

#include <fmt/format.h>

#include "content/text.h"

namespace qvcam::content {
namespace {

// Merges several lambdas into one callable with all their call operators visible, so std::visit
// picks the one matching the held alternative; the deduction guide below lets it be built from the
// lambdas alone.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  // i advances inside next_scalar on success; on a decoding failure it is set one byte past the
  // start by hand, so each undecodable byte yields one replacement and the loop always moves
  // forward.
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    auto c = text::next_scalar(text, i);
    if (!c) {  // not UTF-8: shown as the replacement character
      out += "\xEF\xBF\xBD";
      i = at + 1;
      continue;
    }
    switch (*c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (*c < 0x20 || (*c >= 0x7F && *c < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(*c));
        else
          out.append(text.substr(at, i - at));
    }
  }
  return out + "\"";
}

std::string printed(const InstallOutcome& outcome) {
  // Every lambda returns std::string, so all branches of the visit share one result type.
  return std::visit(
      Overload{
          [](const Done& d) {
            return fmt::format("Done {{ downloaded: {}, removed: {} }}", d.downloaded, d.removed);
          },
          [](const WaitingForClass&) { return std::string("WaitingForClass"); },
          [](const DiskFull& d) {
            return fmt::format("DiskFull {{ needed: {}, free: {} }}", d.needed, d.free);
          },
          [](const Failed& f) {
            return fmt::format("Failed {{ path: {}, why: {} }}", quoted_text(f.path), quoted_text(f.why));
          },
          [](const Locked& l) {
            std::string list;
            // quoted_text never returns an empty string, so the separator goes in front of every
            // path after the first; an empty paths vector prints as "Locked { paths: [] }".
            for (const auto& p : l.paths) list += (list.empty() ? "" : ", ") + quoted_text(p);
            return fmt::format("Locked {{ paths: [{}] }}", list);
          },
          [](const RemovalRefused& r) {
            return fmt::format("RemovalRefused {{ would_remove: {}, present: {} }}", r.would_remove,
                               r.present);
          },
      },
      outcome);
}

std::string printed(const RefreshOutcome& outcome) {
  return std::visit(Overload{
                        [](const UpToDate&) { return std::string("UpToDate"); },
                        [](const Skipped&) { return std::string("Skipped"); },
                        [](const Ran& r) { return "Ran(" + printed(r.install) + ")"; },
                        [](const NoRelease&) { return std::string("NoRelease"); },
                        [](const RefreshError& e) { return "Error(" + quoted_text(e.text) + ")"; },
                    },
                    outcome);
}

std::string outcome_log_text(const RefreshOutcome& outcome) {
  if (const InstallOutcome* install = install_of(outcome)) {
    // needed is rounded up to whole MiB and free is rounded down: needed 1,048,577 bytes shows 2
    // MB and free 1,048,575 shows 0 MB, so the shortfall shown is never smaller than the real one.
    constexpr uint64_t kMiB = 1'048'576;
    if (const auto* d = std::get_if<DiskFull>(install))
      return fmt::format("not enough free disk space (needs about {} MB, has {} MB); nothing was changed",
                         d->needed / kMiB + (d->needed % kMiB ? 1 : 0), d->free / kMiB);
    // Only a Failed whose reason contains "disk full" gets this sentence; every other Failed falls
    // through to the printed form.
    if (const auto* f = std::get_if<Failed>(install); f && f->why.find("disk full") != std::string::npos)
      return fmt::format("disk full while downloading {}; the partial file is kept for the next try",
                         f->path);
  }
  return printed(outcome);
}

// The pointer points into outcome itself and stays valid only while outcome lives and still holds
// Ran.
const InstallOutcome* install_of(const RefreshOutcome& outcome) {
  const auto* ran = std::get_if<Ran>(&outcome);
  return ran ? &ran->install : nullptr;
}

// RemovalRefused counts as finishing well alongside Done; Skipped, NoRelease, RefreshError and
// every other install outcome do not.
bool finished_well(const RefreshOutcome& outcome) {
  if (std::holds_alternative<UpToDate>(outcome)) return true;
  const InstallOutcome* install = install_of(outcome);
  return install &&
         (std::holds_alternative<Done>(*install) || std::holds_alternative<RemovalRefused>(*install));
}

bool left_by_the_folder(const Failed& failed) {
  // Needs an exact whole-string match with one of these reasons; a reason that only contains one
  // of them returns false.
  for (auto why : {kWayBlocked, kWayBlockedByEntry, kFolderAtName, kStagedNotSigned, kStagedReplaced, kNotMoved, kOwnedByAnother,
                   kStagingOwnedByAnother})
    if (failed.why == why) return true;
  return false;
}

}  // namespace qvcam::content

#pragma once
// What an install and a picture-list refresh answer, their printed forms for the log, and the
// one-line log text of a refresh.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvcam::content {

struct Done {
  uint64_t downloaded = 0;
  uint64_t removed = 0;
};
struct WaitingForClass {};
struct DiskFull {
  uint64_t needed = 0;
  uint64_t free = 0;
};
struct Failed {
  std::string path;
  std::string why;
};
struct Locked {
  std::vector<std::string> paths;
};
struct RemovalRefused {
  uint64_t would_remove = 0;
  uint64_t present = 0;
};
using InstallOutcome = std::variant<Done, WaitingForClass, DiskFull, Failed, Locked, RemovalRefused>;

struct UpToDate {};
struct Skipped {};
struct Ran {
  InstallOutcome install;
};
struct NoRelease {};
struct RefreshError {
  std::string text;
};
using RefreshOutcome = std::variant<UpToDate, Skipped, Ran, NoRelease, RefreshError>;

// Why the swap left a file out of place for good because of what another account put in the
// shared folder (`Failed::why`): the commands' words say so instead of blaming the connection.
inline constexpr std::string_view kWayBlocked = "a link or junction stands on its way and could not be removed";
inline constexpr std::string_view kWayBlockedByEntry =
    "a file or other entry stands where a folder on its way belongs and could not be removed";
inline constexpr std::string_view kFolderAtName = "a folder stands at its name and could not be removed";
inline constexpr std::string_view kStagedNotSigned =
    "its downloaded copy did not match the signed picture list and was set aside";
inline constexpr std::string_view kStagedReplaced =
    "its downloaded copy was replaced after it was checked and was removed";
inline constexpr std::string_view kOwnedByAnother =
    "another account's copy with other bytes stands at its name, and only that account can replace it";
// Another account's folder stands at this account's name in the shared staging folder.
inline constexpr std::string_view kStagingOwnedByAnother = "the staging folder belongs to another account";
// Any other failure of the move but a file open in another program (that one waits for a restart).
inline constexpr std::string_view kNotMoved = "it could not be moved into place";
bool left_by_the_folder(const Failed& failed);

// In double quotes; a backslash before '"' and '\', \n, \r, \t, \u{..} for other controls.
std::string quoted_text(std::string_view text);
// "Done { downloaded: 3, removed: 0 }", "Failed { path: \"a.png\", why: \"...\" }", ...
std::string printed(const InstallOutcome& outcome);
// "UpToDate", "Ran(Done { downloaded: 1, removed: 0 })", "Error(\"no connection\")", ...
std::string printed(const RefreshOutcome& outcome);
// The disk-full sentences for the two disk outcomes; the printed form for the rest.
std::string outcome_log_text(const RefreshOutcome& outcome);

// The install outcome inside `Ran`, or null.
const InstallOutcome* install_of(const RefreshOutcome& outcome);
// UpToDate, or Ran with Done or RemovalRefused.
bool finished_well(const RefreshOutcome& outcome);

}  // namespace qvcam::content

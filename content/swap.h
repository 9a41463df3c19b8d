#pragma once
// The swap journal ".swap.json": the moves from ".staging" into the content folder written down
// before they start, so a crash, a power cut or a file held open is finished later. Replays only
// move forward and may run any number of times. A link here is a symbolic link, examined
// without following it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content/records.h"

namespace qvcam::content {

// [target, staged name] pairs as compact JSON: [["a/b.png","<sha>-<size>"],...].
std::string journal_text(const std::vector<std::pair<std::string, std::string>>& moves);

// Each account fetches into a folder of its own below ".staging": in a folder where only an
// entry's owner replaces it, a staged or partial file of one account would block every other
// account's download of that file. The staged name's path relative to the root, and the folder.
std::string staged_relative(std::string_view staged);
std::filesystem::path staging_folder(const std::filesystem::path& root);
// Where a staged name (or its ".part") is found, relative to the root: this account's folder, or
// straight in ".staging" for this account's own plain file of an earlier release's layout when
// nothing stands in its folder at that name.
std::string found_staged_relative(const std::filesystem::path& root, std::string_view name);
// Staged name (or ".part" name) -> length of the plain file found so, for every such name at
// once: this account's folder and ".staging" each listed once. A name whose entry found is not a
// plain file has none.
using StagedSizes = std::unordered_map<std::string, uint64_t>;
StagedSizes staged_sizes(const std::filesystem::path& root);
// Makes ".staging" (every account creates its folder there) and this account's folder in it, and
// moves this account's files of the earlier layout into it; errors are left to refuse_links and
// the writes.
void make_staging_folder(const std::filesystem::path& root);
// Removes this account's staging folder with everything in it, then ".staging" when it is empty
// and this account's; other accounts' folders and files stay. Errors are ignored.
void clear_staging_folder(const std::filesystem::path& root);

// Nothing when the folder may be written; the refusal's text when the content folder is a link,
// or its ".staging" or this account's folder in it is one that could not be removed (only the link
// itself is ever removed), or this account's folder there is another account's.
std::optional<std::string> refuse_links(const std::filesystem::path& root);

// The signed picture list as the replay holds a journal to it: relative path -> the staged name
// ("<sha256>-<size>") of the bytes it must have.
using SignedNames = std::unordered_map<std::string, std::string>;
SignedNames signed_names(const std::vector<Entry>& files);

struct LeftOut {
  std::string target;
  std::string why;  // one of the reasons in outcome.h
};
struct Replayed {
  // Targets not put in place because the file there is held open; the journal stays for them.
  std::vector<std::string> held;
  // Targets left out for good by what another account put in the folder, logged.
  std::vector<LeftOut> left_out;
};

// Carries out the journal. The folder is shared by every account, so a journal or staged file
// may be another account's: a staged file is moved only when it is this account's own plain file
// with exactly the bytes its name carries (else it is set aside), and, given `signed_files`, only
// for a move the list names exactly (else the element is dropped). A journal holding either is set
// aside rather than deleted. Links standing as folders on the way to a target are removed as
// entries. Logs (tag "content") what it drops, sets aside, removes or skips. Install worker or the
// set-up thread (which has no list to hold the moves to: an interrupted swap may be for a newer one).
Replayed replay_swap_journal(const std::filesystem::path& root, const SignedNames* signed_files = nullptr);

}  // namespace qvcam::content

#pragma once
// The swap journal ".swap.json": the moves from ".staging" into the content folder written down
// before they start, so a crash, a power cut or a file held open is finished later. Replays only
// move forward and may run any number of times. A link here is a symbolic link, examined
// without following it.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvcam::content {

// [target, staged name] pairs as compact JSON: [["a/b.png","<sha>-<size>"],...].
std::string journal_text(const std::vector<std::pair<std::string, std::string>>& moves);

// Nothing when the folder may be written; the refusal's text when the content folder is a link,
// or its ".staging" is one that could not be removed (only the link itself is ever removed).
std::optional<std::string> refuse_links(const std::filesystem::path& root);

// Carries out the journal; answers the targets that were not put in place. Logs (tag "content")
// dropped and skipped elements. Install worker or the set-up thread.
std::vector<std::string> replay_swap_journal(const std::filesystem::path& root);

}  // namespace qvcam::content

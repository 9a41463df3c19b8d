/*
 * Runs the content part of start-up: with a content folder, finishes any interrupted swap (held to
 * no signed list) and checks what is installed; without one, serves no lists.
 */
#include "content/startup.h"

#include <fmt/format.h>

#include "content/manifest.h"
#include "content/root.h"
#include "content/served_lists.h"
#include "content/swap.h"
#include "platform/log.h"

namespace qvcam::content {

bool set_up_content() {
  if (auto root = content_root()) {
    // An interrupted swap is finished before anything else reads the folder.
    if (auto replayed = replay_swap_journal(*root); !replayed.held.empty())
      log_line("content",
               fmt::format("{} picture files are still open in another program; finished at the next start",
                           replayed.held.size()));
    check_installed_content(*root);
  } else {
    serve_no_lists(content_folder_path());
  }
  // Asks for the root again rather than reusing the first answer, so the start flag reflects the
  // folder after these steps.
  return !content_root().has_value();
}

}  // namespace qvcam::content

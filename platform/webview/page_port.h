#pragma once
// The port the pages are served on, kept from run to run. The browser keeps what a page stores
// (local storage, IndexedDB) by the page's origin, port included: on a new port each run the
// pages would find nothing of what they kept before.
#include <filesystem>
#include <optional>

#include "platform/result.h"
#include "platform/webview/loopback_server.h"

namespace qvcam::webview {

struct PagePort {
  int port = 0;
  // The remembered port, when another program held it and this run serves on another one.
  std::optional<int> taken;
};

// Starts `server` on the port remembered in `file` when it is free (on both loopback addresses),
// else on a free one. A run with nothing readable remembered remembers its port; a run that found
// the remembered port taken leaves it remembered, so the next run takes it, and what the pages
// kept there, again. An empty `file` remembers nothing.
Result<PagePort> start_on_remembered_port(LoopbackServer& server, const std::filesystem::path& file);

}  // namespace qvcam::webview

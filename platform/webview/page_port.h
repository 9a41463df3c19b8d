#pragma once
// The port the pages are served on, kept from run to run. The browser keeps what a page stores
// (local storage, IndexedDB) by the page's origin, port included: on a new port each run the
// pages would find nothing of what they kept before.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/webview/loopback_server.h"

namespace qvcam::webview {

struct PagePort {
  LoopbackSockets sockets;  // listening, not served yet
  int port = 0;             // the port listened on
  // The remembered port, when another program held it and this run listens on another one.
  std::optional<int> taken;
  // The port found in the browser profile when nothing readable was remembered.
  std::optional<int> recovered;
};

// Listens on the port remembered in `file` when it is free (on both loopback addresses), else on
// a free one. With nothing readable remembered, the port the browser `profile` keeps the pages'
// storage under is taken as remembered and remembered again; without one there, a damaged file
// is set aside beside itself (".unreadable-<seconds>") and this run's port remembered. A run
// that found the remembered port taken leaves it remembered, so the next run takes it, and what
// the pages kept there, again. An empty `file` remembers nothing.
Result<PagePort> listen_on_remembered_port(const std::filesystem::path& file,
                                           const std::filesystem::path& profile = {});

// The port of the origin "http://localhost:<port>" whose storage (IndexedDB, local storage) the
// browser profile folder holds, the most recently written when there are several; or nothing.
std::optional<int> port_in_browser_profile(const std::filesystem::path& profile);

// The browser's host mapping rules (Chromium's --host-rules) that bring what the pages send to
// "localhost:<page_port>" and its subdomains to our listener on `port`: the pages keep the
// remembered port, and their storage, in their origin while another program holds it.
std::string host_rules(int page_port, int port);

}  // namespace qvcam::webview

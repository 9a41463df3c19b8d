#pragma once
// The statement that sets window.__QVCAM_ENV before a page's own scripts run.
#include <string>

namespace qvcam::app {

// How a window's pages reach the host (the loopback wire).
struct PageWire {
  int port = 0;
  std::string window;      // the window's label
  std::string invoke_key;  // the secret every command and event stream carries
};

// What the page environment depends on, read when a window is created.
struct PageEnvFacts {
  unsigned windows_build = 0;
  bool content_installed = false;
};
PageEnvFacts read_page_env_facts();

std::string page_env_script(const std::string& page, bool background, const PageEnvFacts& facts,
                            const PageWire& wire);

}  // namespace qvcam::app

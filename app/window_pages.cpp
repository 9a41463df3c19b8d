#include "app/window_pages.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qvcam::app {

std::string page_url_path(const std::string& page) {
  if (page == "index.html") return "/camera/index.html";
  return "/" + page;
}

webview::WindowPage window_page(const WindowOptions& options, PageWire wire, const PageEnvFacts& facts,
                                webview::Host& host) {
  wire.window = options.label;
  std::string path = page_url_path(options.page);
  std::string script;
  std::string page_name;
  if (options.page_env) {
    page_name = options.page_env->page;
    script = page_env_script(page_name, options.page_env->background, facts, wire);
  } else {
    // A window without a page environment (timer, generator) calls no command: it is not handed
    // the key, nor do its requests carry it, so nothing its page runs can reach the program's
    // commands.
    script = fmt::format("window.__QVCAM_ENV = {{ port: {}, window: {} }};", wire.port,
                         nlohmann::json(wire.window).dump());
  }
  host.add_window({options.label, page_name, path, script});
  return {fmt::format("http://localhost:{}{}", wire.port, path), script, options.page_env.has_value()};
}

}  // namespace qvcam::app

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
    script = fmt::format("window.__QVCAM_ENV = {{ port: {}, window: {}, invokeKey: {} }};", wire.port,
                         nlohmann::json(wire.window).dump(), nlohmann::json(wire.invoke_key).dump());
  }
  host.add_window({options.label, page_name, path, script});
  return {fmt::format("http://localhost:{}{}", wire.port, path), script};
}

}  // namespace qvcam::app

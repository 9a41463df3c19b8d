/*
 * Builds the JavaScript statement that sets window.__QVCAM_ENV for a page. read_page_env_facts
 * reads the Windows build and whether content is installed, and page_env_script turns those and
 * the window's wire into an object literal.
 */
#include "app/page_env.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/machine.h"
#include "core/version.h"
#include "content/root.h"

namespace qvcam::app {

PageEnvFacts read_page_env_facts() { return {windows_build(), content::content_root().has_value()}; }

std::string page_env_script(const std::string& page, bool background, const PageEnvFacts& facts,
                            const PageWire& wire) {
  // json dump quotes and escapes strings, so a label holding a quote or backslash cannot end the
  // literal.
  auto str = [](const std::string& s) { return nlohmann::json(s).dump(); };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // The content scheme lives on the loopback server's port like every other origin.
  std::string content_base =
      facts.content_installed ? fmt::format("http://qvcontent.localhost:{}", wire.port) : std::string();
  return fmt::format(
      "window.__QVCAM_ENV = {{ page: {}, spikeTransport: \"protocol\", spikeSeconds: 20, fakeWebcam: false, "
      "background: {}, test: false, profile: \"\", windows10: {}, experiment: \"none\", greenTest: \"none\", "
      "version: {}, contentBase: {}, forceQuality: \"\", ghostCut: false, lookahead: false, "
      "port: {}, window: {}, invokeKey: {} }};",
      str(page), flag(background), flag(facts.windows_build < 22000), str(core::kProgramVersion), str(content_base),
      wire.port, str(wire.window), str(wire.invoke_key));
}

}  // namespace qvcam::app

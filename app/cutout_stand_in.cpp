/*
 * Registers the three cut-out commands to run inline; each one fails with the kNoCutoutEngine
 * text, whatever it is sent.
 */
#include "app/cutout_stand_in.h"

namespace qvcam::app {

using webview::arg;
using webview::command;
using webview::JsonObject;
using webview::Runs;

void add_cutout_stand_in(std::vector<webview::Command>& table) {
  table.push_back(
      command("cutout_buffer", Runs::inline_work, []() -> Result<void> { return Error{kNoCutoutEngine}; }));
  // cutout_run still declares picture, model and device, so a call in the engine's shape is taken
  // and answered with the same error.
  table.push_back(command(
      "cutout_run", Runs::inline_work,
      [](const JsonObject&, const std::string&, const std::string&) -> Result<void> {
        return Error{kNoCutoutEngine};
      },
      arg<JsonObject>("picture"), arg<std::string>("model"), arg<std::string>("device")));
  table.push_back(
      command("cutout_bench", Runs::inline_work, []() -> Result<void> { return Error{kNoCutoutEngine}; }));
}

}  // namespace qvcam::app

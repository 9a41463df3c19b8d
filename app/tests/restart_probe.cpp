// Test helper for the restart: as the old copy (QVCAM_PROBE_ROLE=old) it restarts itself and
// ends once the new copy waits; as the new copy ("--wait-for-pid N") it waits for N to end. Each
// step is appended to the file named by QVCAM_PROBE_RECORD.
#include <chrono>
#include <string>
#include <thread>

#include "app/quit_restart.h"
#include "app/tests/fake_window_host.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"

using namespace qvcam;

namespace {

std::filesystem::path record() { return env::get("QVCAM_PROBE_RECORD").value_or("probe-record"); }
void note(const std::string& line) { (void)files::append(record(), line + "\n"); }

int as_new_copy(const std::vector<std::string>& args) {
  std::string all;
  for (size_t i = 1; i < args.size(); ++i) all += " " + args[i];
  note("new: args" + all);
  uint32_t old = 0;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--wait-for-pid") old = static_cast<uint32_t>(std::stoul(args[i + 1]));
  }
  note("new: waiting for " + std::to_string(old));
  bool ended = process::wait_for_exit(old, std::chrono::seconds(20));
  note("new: " + std::to_string(old) + (ended ? " ended" : " still running"));
  return 0;
}

int as_old_copy() {
  env::unset("QVCAM_PROBE_ROLE");
  note("old: restarting");
  app::testing::FakeWindowHost host;
  (void)app::restart_app(host, app::this_program());
  // Stay alive until the new copy waits, so its wait is for a process that really runs.
  for (int i = 0; i < 2000; ++i) {
    auto text = files::read_all(record());
    if (text && text->find("new: waiting") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (host.exits == std::vector<std::string>{"request 0"}) note("old: exit requested, ending");
  return 0;
}

}  // namespace

int main() {
  if (env::get("QVCAM_PROBE_ROLE") == std::optional<std::string>("old")) return as_old_copy();
  return as_new_copy(process::command_line());
}

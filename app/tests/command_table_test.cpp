#include "app/command_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/shell_commands.h"
#include "engine/engine.h"
#include "app/tests/shell_fixture.h"
#include "platform/environment.h"

namespace qvcam::app {
namespace {

namespace fs = std::filesystem;

// Commands the pages already call whose subsystems have not landed yet. Drop a name here as its
// command joins the table; the test below says so when one does.
const std::set<std::string> kNotBuiltYet = {
};

bool page_source(const fs::path& file) {
  auto name = file.filename().string();
  if (name.ends_with(".test.ts") || name.ends_with(".test.tsx")) return false;
  return name.ends_with(".ts") || name.ends_with(".tsx");
}

std::string read_source(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The arguments of the call whose "(" is at `open`, split at its top-level commas and trimmed.
std::vector<std::string> call_arguments(const std::string& source, size_t open) {
  std::vector<std::string> args;
  std::string current;
  int depth = 0;
  char quote = 0;
  for (size_t i = open + 1; i < source.size(); ++i) {
    char c = source[i];
    if (quote) {
      current += c;
      if (c == '\\' && i + 1 < source.size()) current += source[++i];
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') quote = c;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && depth-- == 0) break;
    if (c == ',' && depth == 0) {
      args.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  args.push_back(current);
  for (auto& a : args) {
    a.erase(0, a.find_first_not_of(" \t\r\n"));
    a.erase(a.find_last_not_of(" \t\r\n") + 1);
  }
  return args;
}

// The command name a quoted literal holds, if it is one.
std::optional<std::string> command_literal(const std::string& text) {
  static const std::regex literal(R"re(["'`]([A-Za-z0-9_]+)["'`])re");
  std::smatch m;
  if (std::regex_match(text, m, literal)) return m[1].str();
  return std::nullopt;
}

// Every command name the pages' sources hand to the host, with the file that first names it:
// literals passed to invoke or invokeRaw (also as `invokeRaw?.(`), and literals passed to the
// pages' own helpers that hand one of their parameters on to invoke (with the names a literal
// union type of that parameter lists).
std::map<std::string, std::string> invoked_by_pages(const fs::path& pages) {
  const std::string invoke_call = R"(\binvoke(?:Raw)?\s*(?:\?\.)?\s*(?:<[^()]*?>)?\s*(?:\?\.)?\s*\(\s*)";
  static const std::regex direct(invoke_call + R"re(["'`]([A-Za-z0-9_]+)["'`])re");
  static const std::regex forwarded(invoke_call + R"(([A-Za-z_$][\w$]*)\s*[,)])");
  static const std::regex declared(
      R"((?:function\s+([A-Za-z_$][\w$]*)|([A-Za-z_$][\w$]*)\s*=\s*(?:async\s*)?)\s*(?:<[^()]*?>)?\s*\(([^()]*)\))");
  static const std::regex union_member(R"re(["']([A-Za-z0-9_]+)["'])re");

  std::map<std::string, std::string> sources;
  for (auto it = fs::recursive_directory_iterator(pages); it != fs::recursive_directory_iterator(); ++it) {
    auto folder = it->path().filename().string();
    if (it->is_directory() && (folder == "node_modules" || folder == "dist")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && page_source(it->path()))
      sources[fs::relative(it->path(), pages).string()] = read_source(it->path());
  }

  std::map<std::string, std::string> names;
  std::map<std::string, size_t> helpers;  // helper function -> the parameter it hands to invoke
  for (const auto& [file, source] : sources) {
    for (std::sregex_iterator m(source.begin(), source.end(), direct), end; m != end; ++m)
      names.emplace((*m)[1].str(), file);
    std::set<std::string> handed_on;
    for (std::sregex_iterator m(source.begin(), source.end(), forwarded), end; m != end; ++m)
      handed_on.insert((*m)[1].str());
    if (handed_on.empty()) continue;
    for (std::sregex_iterator m(source.begin(), source.end(), declared), end; m != end; ++m) {
      const std::string name = (*m)[1].matched ? (*m)[1].str() : (*m)[2].str();
      auto params = call_arguments("(" + (*m)[3].str() + ")", 0);
      for (size_t i = 0; i < params.size(); ++i) {
        static const std::regex param_name(R"(^[.]*([A-Za-z_$][\w$]*))");
        std::smatch pm;
        if (!std::regex_search(params[i], pm, param_name) || !handed_on.count(pm[1].str())) continue;
        helpers.emplace(name, i);
        const std::string& type = params[i];
        for (std::sregex_iterator u(type.begin(), type.end(), union_member), uend; u != uend; ++u)
          names.emplace((*u)[1].str(), file);
      }
    }
  }
  for (const auto& [file, source] : sources) {
    for (const auto& [helper, index] : helpers) {
      if (source.find(helper) == std::string::npos) continue;
      const std::regex call("\\b" + helper + R"(\s*(?:<[^()]*?>)?\s*\()");
      for (std::sregex_iterator m(source.begin(), source.end(), call), end; m != end; ++m) {
        auto args = call_arguments(source, static_cast<size_t>(m->position() + m->length() - 1));
        if (index < args.size())
          if (auto name = command_literal(args[index])) names.emplace(*name, file);
      }
    }
  }
  return names;
}

TEST(CommandTable, EveryCommandThePagesCallIsInTheTable) {
  env::unset("QVCAM_TEST_TRAY_MENU");
  std::set<std::string> table;
  for (const auto& c : command_table())
    EXPECT_TRUE(table.insert(c.name).second) << "twice in the table: " << c.name;

  auto called = invoked_by_pages(fs::path(QVCAM_SOURCE_DIR) / "pages");
  // The scan itself must see the pages' calls, or the test would pass on nothing.
  ASSERT_TRUE(called.count("get_status") && called.count("settings_save")) << "no page calls found";
  // Names handed over through `invokeRaw?.(` and through a helper of the pages.
  ASSERT_TRUE(called.count("push_frame_ipc") && called.count("turn_on")) << "a road of the pages' calls is missed";
  for (const auto& [name, file] : called) {
    if (kNotBuiltYet.count(name)) continue;
    EXPECT_TRUE(table.count(name)) << file << " calls " << name << ", which the table lacks";
  }
  for (const auto& name : kNotBuiltYet)
    EXPECT_FALSE(table.count(name)) << name << " is in the table now: drop it from kNotBuiltYet";
}

// The cut-out commands wait for the engine lock and the model. They must wait on the blocking
// pool: with them waiting, an asynchronous command still runs even on a one-thread pool.
TEST(CommandTable, CutOutCommandsWaitWithoutHoldingTheAsynchronousPool) {
  auto table = command_table();
  table.push_back(webview::command("probe", webview::Runs::async, [] { return 7; }));
  webview::QueueLoop loop;
  std::thread loop_thread([&] { loop.run(); });
  {
    webview::Host host(loop, std::move(table), /*async_threads=*/1, /*blocking_threads=*/4);
    auto call = [&host](const std::string& name, const std::string& body) {
      return host.dispatch({name, "main", false, body, {}});
    };
    // A shared buffer with an NV12 picture, so that the cut-out reaches the engine lock.
    std::vector<std::byte> memory(engine::kCutoutBufferBytes, std::byte{128});
    auto& buffer = engine::cutout_buffer_descriptor();
    std::byte* const before = buffer.base.exchange(memory.data());
    std::vector<std::future<webview::Reply>> waiting;
    {
      std::unique_lock engine_lock(engine::engine_state().lock);
      waiting.push_back(call("cutout_bench", "{}"));
      waiting.push_back(call(
          "cutout_run",
          R"({"picture":{"format":"nv12","width":64,"height":36,"planes":[[0,64],[2304,64]]},"model":"balanced","device":"cpu"})"));
      auto probe = call("probe", "{}");
      ASSERT_EQ(probe.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "an asynchronous command waited for the cut-out";
      EXPECT_EQ(probe.get().value, 7);
      for (auto& w : waiting) EXPECT_NE(w.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
    }
    for (auto& w : waiting) EXPECT_NE(w.get().kind, webview::Reply::Kind::not_found);
    buffer.base.store(before);
  }
  loop.quit();
  loop_thread.join();
}

class OpenLogFolder : public testing::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    saved_.emplace_back("LOCALAPPDATA", env::get("LOCALAPPDATA"));
    env::set("LOCALAPPDATA", (dir_ / "local").string());
  }
};

TEST_F(OpenLogFolder, HandsTheLogFolderToTheDesktopWithoutMakingItAndAlwaysSucceeds) {
  testing::FakeDesktop desktop;
  const auto logs = dir_ / "local" / "BrindlemossCam" / "logs";
  EXPECT_TRUE(open_log_folder(desktop));
  desktop.refuse_with = 2;
  EXPECT_TRUE(open_log_folder(desktop));  // a desktop that refuses is no failure of the page's call
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"folder " + logs.string(), "folder " + logs.string()}));
  EXPECT_FALSE(fs::exists(logs));
}

}  // namespace
}  // namespace qvcam::app

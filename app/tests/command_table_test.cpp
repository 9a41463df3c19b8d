#include "app/command_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/shell_commands.h"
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

// Every command name the pages' sources pass as a literal to invoke or invokeRaw, with the file
// that first names it.
std::map<std::string, std::string> invoked_by_pages(const fs::path& pages) {
  static const std::regex call(R"re(\binvoke(?:Raw)?\s*(?:<[^()]*?>)?\s*\(\s*["'`]([A-Za-z0-9_]+)["'`])re");
  std::map<std::string, std::string> names;
  for (auto it = fs::recursive_directory_iterator(pages); it != fs::recursive_directory_iterator(); ++it) {
    auto folder = it->path().filename().string();
    if (it->is_directory() && (folder == "node_modules" || folder == "dist")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !page_source(it->path())) continue;
    std::ifstream in(it->path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator m(source.begin(), source.end(), call), end; m != end; ++m)
      names.emplace((*m)[1].str(), fs::relative(it->path(), pages).string());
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
  for (const auto& [name, file] : called) {
    if (kNotBuiltYet.count(name)) continue;
    EXPECT_TRUE(table.count(name)) << file << " calls " << name << ", which the table lacks";
  }
  for (const auto& name : kNotBuiltYet)
    EXPECT_FALSE(table.count(name)) << name << " is in the table now: drop it from kNotBuiltYet";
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

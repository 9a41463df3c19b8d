#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::process {
namespace {

using namespace std::chrono_literals;

Command shell(const std::string& script, std::vector<std::string> args = {}) {
  Command c{system_folder() / "sh", {"-c", script, "sh"}};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

TEST(Process, ExitCodes) {
  struct Case {
    const char* script;
    uint32_t code;
  };
  for (auto c : {Case{"exit 0", 0}, Case{"exit 1", 1}, Case{"exit 255", 255}, Case{"kill -9 $$", 128 + 9}}) {
    auto code = run(shell(c.script));
    ASSERT_TRUE(code.ok()) << c.script << ": " << code.error().text;
    EXPECT_EQ(*code, c.code) << c.script;
  }
}

TEST(Process, EachArgumentArrivesWhole) {
  testing::TempFolder dir;
  auto out = dir / "args";
  // The output file comes from the environment, which the child inherits.
  env::set("OUT", out.string());
  ASSERT_EQ(*run(shell("for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$OUT\"",
                       {"-SourceDll", "C:\\Program Files\\x.dll", "", "a\"b"})),
            0u);
  EXPECT_EQ(*files::read_all(out), "[-SourceDll][C:\\Program Files\\x.dll][][a\"b]");
  env::unset("OUT");
}

TEST(Process, ProgramsAreFoundByFullPathOnly) {
  testing::TempFolder dir;
  for (const auto& program : {std::filesystem::path("sh"), dir / "absent", dir.path()}) {
    auto child = start(Command{program, {}});
    ASSERT_FALSE(child.ok()) << program;
    EXPECT_EQ(child.error().text, kProgramNotFound);
  }
}

TEST(Process, WaitWithALimitReturnsNothingWhileTheProgramRuns) {
  testing::TempFolder dir;
  auto gate = dir / "gate";
  env::set("GATE", gate.string());
  auto child = start(shell("while [ ! -e \"$GATE\" ]; do sleep 0.01; done; exit 7"));
  env::unset("GATE");
  ASSERT_TRUE(child.ok());
  auto early = child->wait(20ms);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, std::nullopt);
  ASSERT_TRUE(files::write_file(gate, ""));
  auto done = child->wait(10'000ms);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, 7u);
  EXPECT_FALSE(child->wait().ok());
}

}  // namespace
}  // namespace qvcam::process

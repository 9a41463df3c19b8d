/*
 * Tests the link and start-up commands. is_our_page is checked against a table of URLs, and
 * open_link and the new-window handler against a FakeDesktop that records each URL it is asked to
 * open. The start-with-sign-in setting is checked against a StartupEntry file under the fixture's
 * folder, with file faults injected. The window commands are checked against FakeWindowHost, and
 * ShellTest's log lines show which calls log.
 */
#include "app/links.h"

#include <gtest/gtest.h>

#include "app/shell_windows.h"

#include "app/tests/fake_window_host.h"
#include "app/tests/shell_fixture.h"

namespace qvcam::app {
namespace {

using core::Json;
using core::path;

using testing::FakeDesktop;
using testing::FakeWindowHost;

TEST(Links, OnlyOurPagesMadeOfLinkCharactersAreAllowed) {
  const std::string home = "https://brindlemoss.example/cam";
  struct Case {
    std::string url;
    bool allowed;
  };
  // The cases cover the home address alone or followed by "/", a second fixed address, the
  // scheme's letter case, characters outside the allowed set, and a length limit. Home plus "/"
  // plus (2048 - size - 1) letters is exactly 2048 bytes.
  const Case cases[] = {
      {home, true},
      {home + "/privacy.html", true},
      {home + "/", true},
      {home + "/a?b=c&d=e#f[1]!$'()*+;=%20~@:", true},
      {home + "?q=1", false},  // only "/" may follow the home address
      {home + "s/x", false},
      {"HTTPS://brindlemoss.example/cam", false},
      {"https://brindlemoss.example/cam/report-a-problem", true},
      {"https://aka.ms/vs/17/release/vc_redist.x64.exe", true},
      {"https://aka.ms/vs/17/release/vc_redist.x64.exe?x", false},
      {"https://aka.ms/vs/17/release/", false},
      {home + "/a,b", false},
      {home + "/a b", false},
      {home + "/caf\xc3\xa9", false},
      {home + "/a\"b", false},
      {home + "/a<b", false},
      {home + "/" + std::string(2048 - home.size() - 1, 'a'), true},  // 2048 bytes
      {home + "/" + std::string(2048 - home.size(), 'a'), false},     // 2049 bytes
      {"", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_our_page(c.url), c.allowed) << c.url;
}

class LinkCommands : public testing::ShellTest {
 protected:
  // Everything else in the options stays at its default; only the label and visibility matter to
  // these tests.
  static WindowOptions window(const std::string& label, bool visible) {
    WindowOptions options;
    options.label = label;
    options.visible = visible;
    return options;
  }
};

TEST_F(LinkCommands, OpenLinkHandsAllowedPagesToTheBrowserOnly) {
  FakeDesktop desktop;
  auto opened = open_link("https://brindlemoss.example/cam/help", desktop);
  ASSERT_TRUE(opened);
  // An allowed link answers with JSON null.
  EXPECT_TRUE(opened->is_null());
  auto refused = open_link("https://elsewhere.example/", desktop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "not one of our pages");
  EXPECT_EQ(desktop.calls, std::vector<std::string>{"url https://brindlemoss.example/cam/help"});
  // Neither the success nor the refusal writes to the log.
  EXPECT_TRUE(log_lines().empty());
}

// A link a page opens apart (middle button, modifier key) or its window.open makes no window:
// only one of our web pages reaches the browser, through the same list as the command.
TEST_F(LinkCommands, NewWindowAPageAsksForOpensOnlyOurPagesInTheBrowser) {
  FakeWindowHost host;
  FakeDesktop desktop;
  ShellWindows windows(host);
  windows.tray.desktop = &desktop;
  auto handlers = window_handlers(windows);
  ASSERT_TRUE(handlers.new_window_requested);
  // about:blank, another site and a loopback page are expected to be dropped, while a
  // percent-encoded path still counts as ours.
  for (const char* url : {"https://brindlemoss.example/cam/download", "about:blank", "https://elsewhere.example/",
                          "http://localhost:4321/camera/index.html", "https://brindlemoss.example/cam/a%20b"})
    handlers.new_window_requested(url);
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"url https://brindlemoss.example/cam/download",
                                                     "url https://brindlemoss.example/cam/a%20b"}));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(LinkCommands, BrowserThatDoesNotOpenIsReportedAndLogged) {
  FakeDesktop desktop;
  // Code 2 is expected only in the log line, not in the error text.
  desktop.refuse_with = 2;
  auto answer = open_link("https://brindlemoss.example/cam", desktop);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "the browser did not open");
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[app] the browser did not open (code 2)"});
}

struct StartCase {
  const char* name;
  bool installed;  // runs from under the program-files folder
  bool on;
  bool entry_before;  // the sign-in entry exists before
  const char* fault;  // "settings" (no settings folder), "entry" (entry write fails) or ""
  // The expected error text, or nullopt when the call should succeed.
  std::optional<std::string> error;
  bool entry_after;
  std::optional<bool> saved;  // app.json's "startWithWindows"
};

// Parameterised over StartCase, reusing the LinkCommands fixture and its log and folder.
class StartWithSignIn : public LinkCommands, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartWithSignIn, SavesTheChoiceAndSwitchesTheEntryOnlyForInstalledCopies) {
  const auto& c = GetParam();
  StartupEntry entry(dir_ / "autostart" / "brindlemoss-cam.desktop", "/opt/Brindlemoss Cam/brindlemoss_cam",
                     {"--background"});
  if (c.entry_before) {
    ASSERT_TRUE(entry.set_enabled(true));
  }
  std::string fault = c.fault;
  // Without the settings folder, the expected entry and saved value show that nothing is written.
  if (fault == "settings") remove_settings_folder();
  std::optional<files::ScopedFaults> faults;
  if (fault == "entry") {
    // Any non-read file operation on a path containing "autostart" fails with EIO, so the entry
    // cannot be written but can still be read.
    faults.emplace([](files::Op op, const path& p) -> std::optional<int> {
      if (p.string().find("autostart") != std::string::npos && op != files::Op::read) return EIO;
      return std::nullopt;
    });
  }
  auto answer = set_start_with_windows(c.on, c.installed, entry);
  // Faults are lifted before entry.enabled() and the saved flag are read back.
  faults.reset();
  if (c.error) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, *c.error);
  } else {
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, nlohmann::json(c.on));
  }
  EXPECT_EQ(entry.enabled(), c.entry_after);
  EXPECT_EQ(core::get_app_flag("startWithWindows"), c.saved ? std::optional<Json>(*c.saved) : std::nullopt);
  // The log line is expected in every case, including the failing ones.
  EXPECT_EQ(log_lines(), std::vector<std::string>{std::string("[app] Start with Windows turned ") +
                                                  (c.on ? "on" : "off") + " in Settings"});
  // The saved choice is what the page reads back, wherever the copy runs from.
  if (!c.error) {
    EXPECT_EQ(*get_start_with_windows(), nlohmann::json(c.on));
  }
}

// Copies that are not installed still save the choice but leave the entry as it was. When the
// entry write fails, the choice is expected to be saved anyway.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartWithSignIn,
    ::testing::Values(StartCase{"copy_elsewhere_on_saves_the_choice", false, true, false, "", std::nullopt,
                                false, true},
                      StartCase{"copy_elsewhere_off_keeps_entry", false, false, true, "", std::nullopt, true,
                                false},
                      StartCase{"installed_on", true, true, false, "", std::nullopt, true, true},
                      StartCase{"installed_off", true, false, true, "", std::nullopt, false, false},
                      StartCase{"no_settings_folder", true, true, false, "settings", "no settings folder",
                                false, std::nullopt},
                      StartCase{"entry_fails", true, true, false, "entry", os_error(EIO).text, false, true}),
    [](const auto& p) { return p.param.name; });

TEST_F(LinkCommands, StartEntryStartsTheProgramInTheBackground) {
  StartupEntry entry(dir_ / "autostart" / "x.desktop", "/opt/Brindlemoss Cam/brindlemoss_cam",
                     {"--background"});
  ASSERT_TRUE(entry.set_enabled(true));
  auto text = testing::read_file(entry.file());
  EXPECT_NE(text.find("\nExec=\"/opt/Brindlemoss Cam/brindlemoss_cam\" \"--background\"\n"),
            std::string::npos)
      << text;
  // The expected output escapes the double quote, dollar sign, backtick and backslash with a
  // backslash, doubles the percent sign, and wraps the whole in double quotes.
  EXPECT_EQ(desktop_exec_quote("a\"$`\\%b"), "\"a\\\"\\$\\`\\\\%%b\"");
}

TEST_F(LinkCommands, GetStartWithWindowsTrustsOnlyABooleanTrue) {
  // With no flag saved, the answer is false.
  EXPECT_EQ(*get_start_with_windows(), nlohmann::json(false));
  ASSERT_TRUE(core::set_app_flag("startWithWindows", "true"));
  EXPECT_EQ(*get_start_with_windows(), nlohmann::json(false));
  ASSERT_TRUE(core::set_app_flag("startWithWindows", true));
  EXPECT_EQ(*get_start_with_windows(), nlohmann::json(true));
}

TEST_F(LinkCommands, ShowMainWindowLogsAndBringsTheWindowBack) {
  FakeWindowHost host;
  auto answer = show_main_window(host);  // no window yet: still null
  ASSERT_TRUE(answer);
  host.run_on_ui([&] { (void)host.create_window(window("main", false)); });
  ASSERT_TRUE(show_main_window(host));
  EXPECT_TRUE(host.windows.at("main").visible);
  // Both calls are expected to log, including the one made before any window exists.
  EXPECT_EQ(log_lines(), std::vector<std::string>(2, "[app] mini bar: Open full window"));
}

TEST_F(LinkCommands, KeepOnTopActsOnTheCallingWindowAndPassesErrorsOn) {
  FakeWindowHost host;
  host.run_on_ui([&] { (void)host.create_window(window("timer", true)); });
  ASSERT_TRUE(set_keep_on_top(host, "timer", true));
  EXPECT_TRUE(host.windows.at("timer").always_on_top);
  auto missing = set_keep_on_top(host, "nowhere", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "no window nowhere");
  // Matches the "top <label>" fault key that set_always_on_top checks.
  host.failing = {"top timer"};
  auto failed = set_keep_on_top(host, "timer", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "top failed");
}

}  // namespace
}  // namespace qvcam::app

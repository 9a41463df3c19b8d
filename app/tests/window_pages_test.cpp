#include <gtest/gtest.h>

#include "app/aux_windows.h"
#include "app/main_window.h"
#include "app/mini_bar.h"
#include "app/window_pages.h"

namespace qvcam::app {
namespace {

// Every window's web view gets its page's address and a script carrying the wire, and is listed
// with the host under its label (events and the environment endpoint find it there). Only windows
// with a page environment are handed the invoke key and send it with their requests: the timer and
// the generator call no command.
TEST(WindowPages, EachWindowGetsItsPageTheWireAndAnEntryWithTheHost) {
  struct Case {
    WindowOptions options;
    std::string url;
    std::string page;  // the page name in the environment, empty for the wire alone
  };
  const Case cases[] = {
      {main_window_options(1.0, false), "http://localhost:4321/camera/index.html", "app"},
      {bar_window_options(1.0), "http://localhost:4321/camera/index.html", "bar"},
      {aux_window_options(AuxWindow::studio, 1.0), "http://localhost:4321/studio/studio.html", "studio"},
      {aux_window_options(AuxWindow::timer, 1.0), "http://localhost:4321/timer/timer.html", ""},
      {aux_window_options(AuxWindow::generator, 1.0), "http://localhost:4321/generator/viz.html", ""},
  };
  webview::QueueLoop loop;
  webview::Host host(loop, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.label);
    auto made = window_page(c.options, PageWire{4321, "ignored", "k3y"}, PageEnvFacts{22631, false}, host);
    EXPECT_EQ(made.url, c.url);
    EXPECT_NE(made.env_script.find("port: 4321"), std::string::npos);
    EXPECT_NE(made.env_script.find("window: \"" + c.options.label + "\""), std::string::npos);
    EXPECT_EQ(made.env_script.find("k3y") != std::string::npos, !c.page.empty());
    EXPECT_EQ(made.sends_loopback_header, !c.page.empty());
    EXPECT_EQ(made.env_script.find("page: \"" + c.page + "\"") != std::string::npos, !c.page.empty());
    auto listed = host.window(c.options.label);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->page, c.page);
    EXPECT_EQ(listed->env_script, made.env_script);
    EXPECT_EQ("http://localhost:4321" + listed->url_path, made.url);
  }
}

}  // namespace
}  // namespace qvcam::app

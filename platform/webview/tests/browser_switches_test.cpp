#include "platform/webview/browser_switches.h"

#include <gtest/gtest.h>

#include <string>

namespace qvcam::webview {
namespace {

struct SwitchesCase {
  const char* name;
  const char* user;
  const char* ours;
  const char* merged;
};

class MergeBrowserSwitches : public ::testing::TestWithParam<SwitchesCase> {};

// The user's own switches always reach the engine as they were given; ours only where the user's
// leave them unset, and a feature list both name arrives as one switch (the engine would read only
// the last of two).
TEST_P(MergeBrowserSwitches, KeepsTheUsersSwitchesAndAddsOursBeside) {
  const auto& c = GetParam();
  EXPECT_EQ(merge_browser_switches(c.user, c.ours), c.merged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeBrowserSwitches,
    ::testing::Values(
        SwitchesCase{"NoUserSwitches", "", "--ignore-gpu-blocklist --a", "--ignore-gpu-blocklist --a"},
        SwitchesCase{"BlanksAndTabsAroundTheUsers", "  --use-fake-device-for-media-stream\t -x=1 ", "--ignore-gpu-blocklist",
                     "--use-fake-device-for-media-stream -x=1 --ignore-gpu-blocklist"},
        SwitchesCase{"TheUsersSwitchTakenOnce", "--ignore-gpu-blocklist --b", "--ignore-gpu-blocklist", "--ignore-gpu-blocklist --b"},
        SwitchesCase{"TheUsersValueStands", "--use-gl=egl", "--use-gl=desktop --c", "--use-gl=egl --c"},
        SwitchesCase{"OneDashIsASwitchToo", "-use-gl=egl", "--use-gl=desktop", "-use-gl=egl"},
        SwitchesCase{"AValueHoldingEquals", "--js-flags=--a=b", "--a", "--js-flags=--a=b --a"},
        SwitchesCase{"OursBeforeTheEndOfSwitches", "-- --use-gl=egl", "--use-gl=desktop", "--use-gl=desktop -- --use-gl=egl"},
        SwitchesCase{"FeatureListsJoined", "--disable-features=Foo,Bar", "--disable-features=Baz,Foo --x",
                     "--disable-features=Foo,Bar,Baz --x"},
        SwitchesCase{"TheLastOfTheUsersRepeatedListTakesOurs", "--disable-features=A --disable-features=B", "--disable-features=C",
                     "--disable-features=A --disable-features=B,C"},
        SwitchesCase{"AFeatureTheUserTurnsOnStaysOn", "--enable-features=Baz:level/2", "--disable-features=Baz,Qux",
                     "--enable-features=Baz:level/2 --disable-features=Qux"},
        SwitchesCase{"AListLeftEmptyIsDropped", "--enable-features=Baz<Trial", "--disable-features=Baz", "--enable-features=Baz<Trial"},
        SwitchesCase{"BlinkFeaturesApart", "--enable-blink-features=Baz", "--disable-features=Baz --disable-blink-features=Baz,Q",
                     "--enable-blink-features=Baz --disable-features=Baz --disable-blink-features=Q"}),
    [](const auto& p) { return std::string(p.param.name); });

// The host mapping rules hold blanks: they go in as one quoted word, before the end of the
// switches, and never over the user's own rules.
TEST(MergeBrowserSwitches, HostRulesGoInQuotedWhereTheUserSetsNone) {
  const std::string rules = "MAP localhost:5 127.0.0.1:6, MAP *.localhost:5 127.0.0.1:6";
  EXPECT_EQ(merge_browser_switches("--a", "--b", rules), "\"--host-rules=" + rules + "\" --a --b");
  // Before anything the user wrote: a quoted end of switches, or a quote around one, would
  // otherwise swallow them.
  EXPECT_EQ(merge_browser_switches("\"--\" --lang=en", "", rules), "\"--host-rules=" + rules + "\" \"--\" --lang=en");
  EXPECT_EQ(merge_browser_switches("--x=\"a -- b\"", "", rules), "\"--host-rules=" + rules + "\" --x=\"a -- b\"");
  EXPECT_EQ(merge_browser_switches("-- x", "", rules), "\"--host-rules=" + rules + "\" -- x");
  EXPECT_EQ(merge_browser_switches("--a", "--b", ""), "--a --b");
  const char* users[] = {"--host-rules=MAP x.test y", "-host-rules"};
  for (const char* user : users) {
    SCOPED_TRACE(user);
    EXPECT_TRUE(sets_browser_switch(user, "host-rules"));
    EXPECT_EQ(merge_browser_switches(user, "", rules), user);
  }
  EXPECT_FALSE(sets_browser_switch("--host-resolver-rules=x -- --host-rules=y", "host-rules"));
  // A quote the user left open would swallow the rules: none are added, and the caller is told.
  for (const char* user : {"--lang=\"en", "\"--a b", "--host-rules=MAP x.test y"}) {
    SCOPED_TRACE(user);
    EXPECT_FALSE(takes_host_rules(user));
    EXPECT_EQ(merge_browser_switches(user, "", rules), user);
  }
  EXPECT_TRUE(takes_host_rules("--lang=\"en\" --a"));
  EXPECT_TRUE(takes_host_rules(""));
}

}  // namespace
}  // namespace qvcam::webview

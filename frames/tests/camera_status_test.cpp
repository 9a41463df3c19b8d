/*
 * Checks how get_status_text picks a Status from the registry and two Camera flags. Each table
 * case wipes the SOFTWARE and SYSTEM hives, sets only the build and architecture it names,
 * registers the source and/or filter, and asks a fresh Camera. The other tests cover the once-only
 * Windows 10 log line, a source removed after success, and the JSON shape.
 */
#include "frames/camera_status.h"

#include "frames/tests/camera_machine.h"

namespace qvcam::frames {
namespace {

using testing::CameraMachine;
using testing::kMachine;
using testing::server_key;

const std::string kWindows10Line =
    "[app] Windows 10: Brindlemoss Cam (DirectShow) is in class apps' camera lists";

TEST_F(CameraMachine, EveryStatusOutcome) {
  struct Case {
    const char* name;
    std::optional<std::string> build;
    std::optional<std::string> architecture;
    bool source = false;
    bool filter = false;
    bool registered = false;
    bool pending = false;
    Status status;
  };
  const Status win10_missing{"needs_setup", status_text::kWindows10Missing};
  const Status not_yet{"error", status_text::kNotRegisteredYet};
  const Status x64{"needs_x64", status_text::kNeedsX64};
  // ARM64 wins over everything, even on Windows 10, and it is matched in any case and with
  // surrounding whitespace; "ARM" does not count. From build 22000 a missing source means
  // needs_setup. A present source is on only when registered_logged or registration_pending is
  // set, and otherwise gives not_yet. Below 22000, or with no readable build, only the filter
  // counts.
  const Case cases[] = {
      {"arm64", "22631", "ARM64", true, true, true, false, x64},
      {"arm64 any case, spaced", "19045", " aRm64\t", false, false, false, false, x64},
      {"arm64 is checked first on Windows 10 too", "19045", "arm64", false, true, false, false, x64},
      {"arm is not arm64", "22631", "ARM", false, false, false, false, {"needs_setup", std::nullopt}},
      {"amd64", "22631", "AMD64", true, false, true, false, Status::on()},
      {"11: source missing", "22000", std::nullopt, false, true, true, true, {"needs_setup", std::nullopt}},
      {"11: registered", "22000", "AMD64", true, false, true, false, Status::on()},
      {"11: waiting for the webcam", "22631", std::nullopt, true, false, false, true, Status::on()},
      {"11: not registered yet", "22631", std::nullopt, true, false, false, false, not_yet},
      {"10: filter registered", "19045", std::nullopt, false, true, false, false, Status::on()},
      {"10: filter missing", "21999", std::nullopt, true, false, true, true, win10_missing},
      {"unreadable build counts as 10", std::nullopt, std::nullopt, true, false, true, false, win10_missing},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(registry::delete_tree(kMachine, "SOFTWARE"));
    ASSERT_TRUE(registry::delete_tree(kMachine, "SYSTEM"));
    if (c.build) set_build(*c.build);
    if (c.architecture) set_architecture(*c.architecture);
    if (c.source) register_source();
    if (c.filter) register_filter();
    Camera cam;
    cam.registered_logged = c.registered;
    cam.registration_pending = c.pending;
    EXPECT_EQ(get_status_text(cam), c.status) << c.name;
  }
}

// Three calls log the Windows 10 line once and leave registered_logged set.
TEST_F(CameraMachine, Windows10LineIsWrittenOncePerProcess) {
  set_build("19045");
  register_filter();
  Camera cam;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get_status(cam)->at("state"), "on");
  EXPECT_EQ(log_lines(), std::vector<std::string>{kWindows10Line});
  EXPECT_TRUE(cam.registered_logged);
}

// registered_logged does not keep the state on. Each call reads the registry again, and the
// removed server key gives needs_setup without writing a log line.
TEST_F(CameraMachine, ASourceRemovedAfterSuccessNeedsSetupAgain) {
  set_build("22631");
  register_source();
  Camera cam;
  cam.registered_logged = true;
  EXPECT_EQ(get_status_text(cam), Status::on());
  ASSERT_TRUE(registry::delete_tree(kMachine, testing::server_key(kMfSourceClsid)));
  EXPECT_EQ(get_status_text(cam), (Status{"needs_setup", std::nullopt}));
  EXPECT_TRUE(log_lines().empty());
}

TEST(StatusJson, BothKeysAlwaysPresentStateFirst) {
  EXPECT_EQ(to_json(Status::on()).dump(), R"({"state":"on","message":null})");
  EXPECT_EQ(to_json({"error", "x"}).dump(), R"({"state":"error","message":"x"})");
}

}  // namespace
}  // namespace qvcam::frames

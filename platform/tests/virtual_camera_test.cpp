#include "platform/virtual_camera.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/media_foundation.h"
#include "platform/registry.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::virtual_camera {
namespace {

constexpr const char* kSource = "{737AC46A-47C1-42F8-B6BA-FA593C8ADB59}";

class VirtualCameraLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine-wide and per-user data folders are set to this test's folder before the platform
    // starts.
    env::set("ProgramData", (dir_ / "machine").string());
    env::set("APPDATA", (dir_ / "user").string());
    // startup gives an empty optional on success, so false here means no error.
    ASSERT_FALSE(media_foundation::startup());
  }
  void TearDown() override { media_foundation::shutdown(); }

  // start needs kSource registered as a class with an in-process server path; the test without
  // this call shows the failure.
  static void register_source() {
    ASSERT_TRUE(registry::set_string(registry::Root::local_machine,
                                     std::string("SOFTWARE\\Classes\\CLSID\\") + kSource + "\\InprocServer32",
                                     std::nullopt, "/x/QVCamSource.dll"));
  }
  // Loads the module by its system path and makes a camera with System lifetime. If either step
  // fails, std::get throws and the test fails.
  static std::unique_ptr<VirtualCamera> create(const std::string& name) {
    auto module = load_library(sensor_group_module());
    auto fn = find_create_function(std::get<Module>(module));
    auto made =
        fn(CreateArgs{Type::software_camera_source, Lifetime::system, Access::current_user, name, kSource});
    return std::move(std::get<std::unique_ptr<VirtualCamera>>(made));
  }
  // Friendly names of the listed capture sources, with "?" for one that has none; std::get throws
  // if listing itself failed.
  static std::vector<std::string> listed() {
    auto sources = media_foundation::video_capture_sources();
    std::vector<std::string> names;
    for (const auto& s : std::get<std::vector<media_foundation::CaptureSource>>(sources)) {
      names.push_back(s.friendly_name.value_or("?"));
    }
    return names;
  }
  testing::TempFolder dir_;
};

// A bare name, a relative path and a full path outside the system folder all fail the way a
// missing module does.
TEST_F(VirtualCameraLayer, TheModuleLoadsByItsFullSystemPathOnly) {
  EXPECT_TRUE(std::holds_alternative<Module>(load_library(sensor_group_module())));
  for (const char* other : {"mfsensorgroup.dll", "./mfsensorgroup.dll", "/home/x/mfsensorgroup.dll"}) {
    auto loaded = load_library(other);
    ASSERT_TRUE(std::holds_alternative<WindowsError>(loaded)) << other;
    EXPECT_EQ(std::get<WindowsError>(loaded).code, kModuleNotFound);
  }
}

TEST_F(VirtualCameraLayer, AStartedCameraIsListedUntilRemovedEvenAfterItsReferenceIsGone) {
  register_source();
  EXPECT_EQ(create("Brindlemoss Cam")->start(), std::nullopt);  // reference dropped at once
  EXPECT_EQ(listed(), std::vector<std::string>{"Brindlemoss Cam"});
  // The same arguments name the same camera: a fresh object removes what the first one started.
  EXPECT_EQ(create("Brindlemoss Cam")->remove(), std::nullopt);
  EXPECT_TRUE(listed().empty());
}

// With no register_source, start fails as class-not-registered and nothing joins the list.
TEST_F(VirtualCameraLayer, StartFailsWhileTheSourceClassIsNotRegistered) {
  auto camera = create("Brindlemoss Cam");
  auto error = camera->start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kClassNotRegistered);
  EXPECT_TRUE(listed().empty());
}

// After shutdown, both listing and creating report the platform as not initialized. startup runs
// again at the end so that TearDown's shutdown has a start to pair with.
TEST_F(VirtualCameraLayer, NothingWorksBeforeStartup) {
  media_foundation::shutdown();
  auto sources = media_foundation::video_capture_sources();
  ASSERT_TRUE(std::holds_alternative<WindowsError>(sources));
  EXPECT_EQ(std::get<WindowsError>(sources).code, kPlatformNotInitialized);
  auto fn = find_create_function(Module{sensor_group_module()});
  auto made =
      fn(CreateArgs{Type::software_camera_source, Lifetime::system, Access::current_user, "x", kSource});
  ASSERT_TRUE(std::holds_alternative<WindowsError>(made));
  EXPECT_EQ(std::get<WindowsError>(made).code, kPlatformNotInitialized);
  ASSERT_FALSE(media_foundation::startup());
}

}  // namespace
}  // namespace qvcam::virtual_camera

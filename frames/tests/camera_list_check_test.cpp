/*
 * These tests check the delayed camera list check. Each run starts camera_list_check on a thread
 * with a fake clock and confirms it logs nothing until kCameraListCheckDelay has passed, then
 * exactly one line. On Windows 11 builds the check counts the capture sources by name; on a
 * Windows 10 build it counts the registry Instance entries under the video input category. Each
 * step clears the log folder first, so the step sees only its own line.
 */
#include "frames/camera_list_check.h"

#include <thread>

#include "frames/tests/camera_machine.h"
#include "platform/virtual_camera.h"

namespace qvcam::frames {
namespace {

using testing::CameraMachine;
using testing::kMachine;
using testing::server_key;

const std::string kNotYet = "[camera] camera list check: Brindlemoss Cam is not in Windows' camera list yet";
const std::string kOnce = "[camera] camera list check: Brindlemoss Cam is listed once";

class CameraListCheck : public CameraMachine {
 protected:
  // Runs the check's thread: nothing before 20 s, then its one line.
  std::vector<std::string> run_check() {
    FakeClock clock;
    // The clock is passed by reference so that the test's advance() calls reach the thread's
    // sleep.
    std::thread check(camera_list_check, std::ref(clock));
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    // Advancing to 1 ms short of the delay and waiting again shows the thread went back to sleep
    // without writing anything.
    clock.advance(kCameraListCheckDelay - std::chrono::milliseconds(1));
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_TRUE(log_lines().empty());
    clock.advance(std::chrono::milliseconds(1));
    check.join();
    return log_lines();
  }
  // A virtual camera of that name registered by any program.
  void start_camera(const std::string& name) {
    namespace vc = virtual_camera;
    // startup returns an error value, so false means Media Foundation started.
    ASSERT_FALSE(media_foundation::startup());
    auto fn = vc::find_create_function(vc::Module{vc::sensor_group_module()});
    auto made = fn(vc::CreateArgs{vc::Type::software_camera_source, vc::Lifetime::system,
                                  vc::Access::current_user, name, kMfSourceClsid});
    // Started cameras are not removed, so each step adds to those started in earlier steps.
    ASSERT_FALSE(std::get<std::unique_ptr<vc::VirtualCamera>>(made)->start());
    media_foundation::shutdown();
  }
  void add_instance(const std::string& name, const std::string& clsid) {
    ASSERT_TRUE(registry::set_string(
        kMachine,
        std::string("SOFTWARE\\Classes\\CLSID\\") + kVideoInputCategoryClsid + "\\Instance\\" + name, "CLSID",
        clsid));
  }
};

// The names accumulate: the last step counts both "Brindlemoss Cam" and "Brindlemoss Cam (2)",
// which makes 2.
TEST_F(CameraListCheck, Windows11CountsCaptureSourcesByNamePrefix) {
  set_build("22631");
  register_source();
  struct Step {
    const char* add;
    std::string line;
  };
  const Step steps[] = {
      {"Other Cam", kNotYet},
      {"brindlemoss cam", kNotYet},  // the comparison keeps case
      {"Brindlemoss Cam", kOnce},
      {"Brindlemoss Cam (2)", "[camera] the camera is listed 2 times: Settings > Repair the camera"},
  };
  for (const auto& s : steps) {
    start_camera(s.add);
    // The folder is cleared and set again so that run_check reads this step's line alone.
    std::filesystem::remove_all(dir_ / "logs");
    set_log_folder(dir_ / "logs");
    EXPECT_EQ(run_check(), std::vector<std::string>{s.line}) << s.add;
  }
}

TEST_F(CameraListCheck, Windows11EnumerationFailureIsLoggedWithoutACount) {
  set_build("22000");
  media_foundation::ScopedFaults faults(
      testing::fault(&media_foundation::Faults::enumerate, WindowsError{kOutOfMemory, std::nullopt}));
  EXPECT_EQ(run_check(),
            std::vector<std::string>{
                "[camera] camera list check could not run: Not enough memory resources are available to "
                "complete this operation. (0x8007000E)"});
}

TEST_F(CameraListCheck, Windows10CountsTheFiltersCategoryEntries) {
  set_build("19045");
  EXPECT_EQ(run_check(), std::vector<std::string>{kNotYet});  // no Instance key at all

  std::filesystem::remove_all(dir_ / "logs");
  set_log_folder(dir_ / "logs");
  add_instance("Brindlemoss Cam", "{d625e444-5c7a-49c4-8cc6-030b635c8347}");
  add_instance("Other", "{11111111-5C7A-49C4-8CC6-030B635C8347}");
  add_instance("Padded", " {D625E444-5C7A-49C4-8CC6-030B635C8347}");
  ASSERT_TRUE(registry::create_key(kMachine, std::string("SOFTWARE\\Classes\\CLSID\\") +
                                                 kVideoInputCategoryClsid + "\\Instance\\NoValue"));
  // The four entries together give a count of one; the two leftovers below bring it to three.
  EXPECT_EQ(run_check(), std::vector<std::string>{kOnce});

  std::filesystem::remove_all(dir_ / "logs");
  set_log_folder(dir_ / "logs");
  add_instance("Leftover", kDShowFilterClsid);
  add_instance("Leftover 2", kDShowFilterClsid);
  EXPECT_EQ(run_check(),
            std::vector<std::string>{"[camera] the camera is listed 3 times: Settings > Repair the camera"});
}

}  // namespace
}  // namespace qvcam::frames

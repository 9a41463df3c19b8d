/*
 * These tests cover camera registration against a fresh machine: a Windows 11 build with the media
 * source registered and a running camera thread. They check each outcome: the on status, the error
 * statuses built from Windows errors, the needs_setup cases, and the Windows 10 path, which
 * creates nothing. The success line is written once per process. They also check the order between
 * webcam_ready, the fallback thread waiting kRegistrationFallbackDelay on a fake clock, and
 * registration_pending, so that exactly one registration runs.
 */
#include "frames/camera_registration.h"

#include <thread>

#include "frames/tests/camera_machine.h"

namespace qvcam::frames {
namespace {

using media_foundation::calls;
using media_foundation::Faults;
using media_foundation::ScopedFaults;
using testing::CameraMachine;
using testing::kMachine;
using testing::server_key;

const std::string kRegisteredLine = "[app] camera registered: Brindlemoss Cam is in class apps' camera lists";

class Registration : public CameraMachine {
 protected:
  void SetUp() override {
    CameraMachine::SetUp();
    set_build("22631");
    register_source();
    cam_ = start_camera_thread();
    // calls() counts across the process, so the count at set-up is kept and creates() gives only
    // this test's creations.
    creates_ = calls().create.load();
  }
  void TearDown() override {
    camera_stop(*cam_);
    CameraMachine::TearDown();
  }
  int creates() const { return calls().create.load() - creates_; }
  std::shared_ptr<Camera> cam_;
  int creates_ = 0;
};

TEST_F(Registration, SuccessAnswersOnAndLogsOncePerProcess) {
  EXPECT_EQ(get_status_text(*cam_).state, "error");
  EXPECT_EQ(turn_on(*cam_)->dump(), R"({"state":"on","message":null})");
  // turn_on has already registered; registering again still answers on, and the log holds a single
  // success line.
  EXPECT_EQ(camera_registration(*cam_), Status::on());
  EXPECT_EQ(log_lines(), std::vector<std::string>{kRegisteredLine});
  EXPECT_EQ(get_status_text(*cam_), Status::on());
  EXPECT_EQ(listed_cameras(), std::vector<std::string>{kCameraName});
}

TEST_F(Registration, FailuresAnswerErrorWithTheirMessage) {
  struct Case {
    const char* name;
    WindowsError error;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {"class not registered",
       {kClassNotRegistered, std::nullopt},
       status_text::kClassNotRegistered,
       "[app] camera registration failed: Class not registered (0x80040154)"},
      {"access denied",
       {kAccessDenied, std::nullopt},
       status_text::kAccessDenied,
       "[app] camera registration failed: Access is denied. (0x80070005)"},
      {"other code with a system text",
       {kOutOfMemory, std::nullopt},
       "Windows said: Not enough memory resources are available to complete this operation. (code "
       "0x8007000E)",
       "[app] camera registration failed: Not enough memory resources are available to complete this "
       "operation. "
       "(0x8007000E)"},
      {"code without any text",
       {0x80131234, std::nullopt},
       "Windows said:  (code 0x80131234)",
       "[app] camera registration failed: 0x80131234"},
      {"error object's text",
       {0x80070020, ErrorObject{"  The camera is in use.\r\n", false, "", ""}},
       "Windows said: The camera is in use. (code 0x80070020)",
       "[app] camera registration failed:   The camera is in use. (0x80070020)"},
  };
  for (const auto& c : cases) {
    // The earlier line count lets each case check exactly one new line.
    size_t before = log_lines().size();
    {
      // The fault lasts only for this block, so the next case and the final retry run without it.
      ScopedFaults faults(testing::fault(&media_foundation::Faults::start, c.error));
      EXPECT_EQ(camera_registration(*cam_), (Status{"error", c.message})) << c.name;
    }
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), before + 1) << c.name;
    EXPECT_EQ(lines.back(), c.line) << c.name;
    // After a failure, get_status shows not-registered-yet rather than the failure's own message.
    EXPECT_EQ(get_status_text(*cam_), (Status{"error", status_text::kNotRegisteredYet})) << c.name;
  }
  // The fault is gone: trying again succeeds.
  EXPECT_EQ(camera_registration(*cam_), Status::on());
}

TEST_F(Registration, AStoppedCameraThreadReadsAsCodeFFFFFFFF) {
  camera_stop(*cam_);
  // With the thread stopped, no answer comes back; it reads as code 0xFFFFFFFF with no text.
  EXPECT_EQ(camera_registration(*cam_), (Status{"error", "Windows said:  (code 0xFFFFFFFF)"}));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[app] camera registration failed: 0xFFFFFFFF"});
}

TEST_F(Registration, AfterOneSuccessALaterFailureLeavesTheStatusOn) {
  ASSERT_EQ(camera_registration(*cam_), Status::on());
  camera_remove(*cam_);
  {
    ScopedFaults faults(
        testing::fault(&media_foundation::Faults::create, WindowsError{kAccessDenied, std::nullopt}));
    EXPECT_EQ(turn_on(*cam_)->at("state"), "error");
  }
  EXPECT_EQ(get_status_text(*cam_), Status::on());
}

TEST_F(Registration, NothingIsSentWithoutARegisteredSourceOrOnWindows10) {
  // With the source's server key gone, registration answers needs_setup without a message and
  // sends nothing.
  ASSERT_TRUE(registry::delete_tree(kMachine, testing::server_key(kMfSourceClsid)));
  EXPECT_EQ(camera_registration(*cam_), (Status{"needs_setup", std::nullopt}));

  set_build("19045");
  set_architecture("ARM64");  // the processor check belongs to get_status alone
  EXPECT_EQ(camera_registration(*cam_), (Status{"needs_setup", status_text::kWindows10Missing}));
  register_filter();
  // On Windows 10 the registered filter is enough for on; creates() stays 0, so no virtual camera
  // is created.
  EXPECT_EQ(*turn_on(*cam_), to_json(Status::on()));
  EXPECT_EQ(creates(), 0);
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{
                "[app] Windows 10: Brindlemoss Cam (DirectShow) is in class apps' camera lists"});
}

TEST_F(Registration, WebcamReadyRegistersOnlyWhileARegistrationIsOwed) {
  // With nothing pending, webcam_ready answers null, logs nothing and creates nothing.
  EXPECT_EQ(*webcam_ready(*cam_), nlohmann::json(nullptr));
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(creates(), 0);

  cam_->registration_pending = true;
  EXPECT_EQ(get_status_text(*cam_), Status::on());  // the page goes on to open its webcam
  FakeClock clock;
  // The fallback thread sleeps on the fake clock until kRegistrationFallbackDelay passes.
  std::thread fallback(camera_registration_fallback, cam_, std::ref(clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));

  // The first webcam_ready registers and clears the pending flag; the second finds nothing owed,
  // so creates() ends at 1.
  EXPECT_EQ(*webcam_ready(*cam_), nlohmann::json(nullptr));
  EXPECT_EQ(*webcam_ready(*cam_), nlohmann::json(nullptr));
  // The woken fallback finds no registration owed and exits without a line of its own.
  clock.advance(kRegistrationFallbackDelay);
  fallback.join();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "[app] camera registration starts now (the webcam is open)", kRegisteredLine}));
  EXPECT_EQ(creates(), 1);
  EXPECT_FALSE(cam_->registration_pending);
}

TEST_F(Registration, TheFallbackRegistersAfter12SecondsWhenTheWebcamNeverOpens) {
  cam_->registration_pending = true;
  FakeClock clock;
  std::thread fallback(camera_registration_fallback, cam_, std::ref(clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kRegistrationFallbackDelay - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(log_lines().empty());
  clock.advance(std::chrono::milliseconds(1));
  fallback.join();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"[app] camera registration starts now (12 s fallback)",
                                                   kRegisteredLine}));
  // Once the fallback has registered, webcam_ready finds nothing owed and adds no line.
  EXPECT_EQ(*webcam_ready(*cam_), nlohmann::json(nullptr));
  EXPECT_EQ(log_lines().size(), 2u);
}

TEST_F(Registration, TheStartUpThreadRegistersAtOnceWithoutLinesOfItsOwn) {
  // The start-up thread registers immediately and writes only the success line.
  std::thread(camera_registration_thread, cam_).join();
  EXPECT_EQ(log_lines(), std::vector<std::string>{kRegisteredLine});
  EXPECT_EQ(get_status_text(*cam_), Status::on());
}

}  // namespace
}  // namespace qvcam::frames

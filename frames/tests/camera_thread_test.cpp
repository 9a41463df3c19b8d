/*
 * Tests the thread that owns the camera. Register, remove and stop requests go to one thread,
 * which creates and starts the camera through media_foundation calls. The create and remove
 * counters are process-wide, so the fixture records them in SetUp and creates()/removes() report
 * only this test's calls. ScopedFaults inject failures into module load, create, start and
 * startup. The tests then check what Register answers, what stays listed, and how stop treats
 * requests that are in flight or sent later.
 */
#include "frames/camera_thread.h"

#include <future>

#include "frames/tests/camera_machine.h"
#include "platform/process.h"

namespace qvcam::frames {
namespace {

using media_foundation::calls;
using media_foundation::Faults;
using media_foundation::ScopedFaults;
using testing::CameraMachine;
using testing::kMachine;
using testing::send_register;
using testing::server_key;

const std::vector<std::string> kListedOnce{kCameraName};

class CameraThread : public CameraMachine {
 protected:
  // The source is registered on build 22631 so that a Register without faults can succeed.
  void SetUp() override {
    CameraMachine::SetUp();
    set_build("22631");
    register_source();
    creates_ = calls().create.load();
    removes_ = calls().remove.load();
  }
  int creates() const { return calls().create.load() - creates_; }
  int removes() const { return calls().remove.load() - removes_; }
  int creates_ = 0;
  int removes_ = 0;
};

// A second Register reuses the held camera, so creates stays at 1. After camera_remove the next
// Register creates the camera again, making 2.
TEST_F(CameraThread, RegisterCreatesOnceAndRemoveTakesItOut) {
  auto cam = start_camera_thread();
  EXPECT_EQ(send_register(*cam), testing::kRegistered);
  EXPECT_EQ(send_register(*cam), testing::kRegistered);
  EXPECT_EQ(creates(), 1);
  EXPECT_EQ(listed_cameras(), kListedOnce);

  camera_remove(*cam);
  EXPECT_TRUE(listed_cameras().empty());
  EXPECT_EQ(removes(), 1);

  // After a removal the next Register makes the camera anew.
  EXPECT_EQ(send_register(*cam), testing::kRegistered);
  EXPECT_EQ(creates(), 2);
  EXPECT_EQ(listed_cameras(), kListedOnce);
  camera_stop(*cam);
}

// With no camera held, each remove still creates and starts one in order to remove it, so both
// counters equal the round number, 1 and then 2.
TEST_F(CameraThread, RemoveWithoutACameraCreatesStartsAndRemovesEachTime) {
  auto cam = start_camera_thread();
  for (int round = 1; round <= 2; ++round) {
    camera_remove(*cam);
    EXPECT_EQ(creates(), round);
    EXPECT_EQ(removes(), round);
    EXPECT_TRUE(listed_cameras().empty());
  }
  camera_stop(*cam);
}

TEST_F(CameraThread, FailuresComeBackUnchangedAndLeaveNothingHeld) {
  ErrorObject busy{"The camera is in use.", false, "", ""};
  struct Case {
    const char* name;
    Faults faults;
    WindowsError expected;
    int removes;  // a failed start removes the half-made camera
  };
  // Each fault's code and error object come back to the requester unchanged. Only a failure at
  // start calls remove, once, for the camera already created.
  const Case cases[] = {
      {"module missing",
       testing::fault(&media_foundation::Faults::load_module, WindowsError{kModuleNotFound, std::nullopt}),
       {kModuleNotFound, std::nullopt},
       0},
      {"function missing",
       testing::fault(&media_foundation::Faults::create_function_missing, true),
       {kProcNotFound, std::nullopt},
       0},
      {"create fails",
       testing::fault(&media_foundation::Faults::create, WindowsError{kClassNotRegistered, busy}),
       {kClassNotRegistered, busy},
       0},
      {"start fails",
       testing::fault(&media_foundation::Faults::start, WindowsError{kAccessDenied, busy}),
       {kAccessDenied, busy},
       1},
  };
  auto cam = start_camera_thread();
  for (const auto& c : cases) {
    int removes_before = removes();
    {
      // Faults last only for this scope, so the follow-up Register runs without them and must
      // create exactly once, which shows no earlier failure was kept.
      ScopedFaults faults(c.faults);
      auto reply = send_register(*cam);
      ASSERT_TRUE(reply && *reply) << c.name;
      EXPECT_EQ((*reply)->code, c.expected.code) << c.name;
      EXPECT_EQ((*reply)->object.has_value(), c.expected.object.has_value()) << c.name;
      EXPECT_EQ((*reply)->object, c.expected.object) << c.name;
    }
    EXPECT_EQ(removes() - removes_before, c.removes) << c.name;
    EXPECT_TRUE(listed_cameras().empty()) << c.name;
    // Nothing was held, so the next Register asks Windows again and succeeds.
    int creates_before = creates();
    EXPECT_EQ(send_register(*cam), testing::kRegistered) << c.name;
    EXPECT_EQ(creates() - creates_before, 1) << c.name;
    camera_remove(*cam);
  }
  camera_stop(*cam);
}

// A failed platform startup is answered with kPlatformNotInitialized, not the injected
// kOutOfMemory.
TEST_F(CameraThread, AFailedStartUpShowsAsTheRegisterError) {
  ScopedFaults faults(
      testing::fault(&media_foundation::Faults::startup, WindowsError{kOutOfMemory, std::nullopt}));
  auto cam = start_camera_thread();
  auto reply = send_register(*cam);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->code, kPlatformNotInitialized);
  camera_stop(*cam);
}

// Neither camera_stop nor dropping cam at the end of its scope removes the camera: it stays listed
// and removes stays at 0.
TEST_F(CameraThread, TheThreadsEndLeavesTheCameraListed) {
  {
    auto cam = start_camera_thread();
    EXPECT_EQ(send_register(*cam), testing::kRegistered);
    camera_stop(*cam);
  }
  EXPECT_EQ(listed_cameras(), kListedOnce);
  {
    // A channel closed by the Camera's end stops the thread the same way.
    auto cam = start_camera_thread();
    EXPECT_EQ(send_register(*cam), testing::kRegistered);
  }
  EXPECT_EQ(listed_cameras(), kListedOnce);
  EXPECT_EQ(removes(), 0);
}

// Once the thread is stopped, Register returns nullopt at once, and remove and a repeated stop
// return without creating anything.
TEST_F(CameraThread, AfterStopEveryRequestReturnsAtOnceWithoutAReply) {
  auto cam = start_camera_thread();
  camera_stop(*cam);
  EXPECT_EQ(send_register(*cam), std::nullopt);
  camera_remove(*cam);
  camera_stop(*cam);
  EXPECT_EQ(creates(), 0);
}

TEST_F(CameraThread, StopWaitsForTheRequestBeingServed) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  // std::exchange lets only the first create block: that call signals entry and then waits until
  // release is set.
  ScopedFaults faults(testing::fault(&media_foundation::Faults::during_create, [&] {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  }));
  auto cam = start_camera_thread();
  auto registering = std::async(std::launch::async, [&] { return send_register(*cam); });
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { camera_stop(*cam); });
  // A zero wait only shows that stop had not returned while the create was held.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  stopping.get();
  // The Register sent before Stop was answered before the thread ended.
  EXPECT_EQ(registering.get(), testing::kRegistered);
}

TEST_F(CameraThread, ARequesterThatStoppedWaitingDoesNotHoldUpTheNext) {
  auto cam = start_camera_thread();
  {
    // The reply end is dropped before the thread answers. creates() reading 1 after the next
    // Register shows that one create happened across both requests.
    auto [reply, answer] = reply_channel<RegisterReply>();
    camera_request(*cam, RegisterRequest{std::move(reply)});
  }  // gave up before the answer
  EXPECT_EQ(send_register(*cam), testing::kRegistered);
  EXPECT_EQ(creates(), 1);
  camera_stop(*cam);
}

// Runs the remove mode as a separate process. Both runs exit with 0, but only the run on build
// 22631 takes the camera out of the list.
TEST_F(CameraThread, RemoveModeInItsOwnProcessTakesOutWhatThisProcessRegistered) {
  auto cam = start_camera_thread();
  ASSERT_EQ(send_register(*cam), testing::kRegistered);
  ASSERT_EQ(listed_cameras(), kListedOnce);

  // Below build 22000 the mode does nothing at all.
  set_build("19045");
  EXPECT_EQ(*process::run(process::Command{QVCAM_REMOVE_CAMERA_MODE, {}}), 0u);
  EXPECT_EQ(listed_cameras(), kListedOnce);

  set_build("22631");
  EXPECT_EQ(*process::run(process::Command{QVCAM_REMOVE_CAMERA_MODE, {}}), 0u);
  EXPECT_TRUE(listed_cameras().empty());
  camera_stop(*cam);
}

}  // namespace
}  // namespace qvcam::frames

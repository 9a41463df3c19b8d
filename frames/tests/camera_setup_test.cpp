/*
 * Exercises set_up against a resources folder built under the test machine's directory. SetUp sets
 * build 22631 and writes the source DLL before it starts the camera thread, and TearDown stops
 * that thread before the base fixture tears down. Each test ships either the real setup script or
 * a short script body, calls set_up through run_set_up, and then checks the Status along with
 * registry values, log lines and listed cameras.
 */
#include "frames/camera_setup.h"

#include "frames/tests/camera_machine.h"
#include "platform/process.h"

namespace qvcam::frames {
namespace {

using testing::CameraMachine;
using testing::kMachine;
using testing::server_key;

const std::string kAskedLine =
    "[app] camera setup/repair asked for: Windows will ask for permission once (the teacher answers Yes)";
const std::string kFinishedLine =
    "[app] camera setup/repair finished: the camera files are in place and registered";
const std::string kRegisteredLine = "[app] camera registered: Brindlemoss Cam is in class apps' camera lists";

class CameraSetup : public CameraMachine {
 protected:
  // Build 22631 is at or above 22000, so status and setup take the Windows 11 source path rather
  // than the filter path used in the Windows 10 test.
  void SetUp() override {
    CameraMachine::SetUp();
    set_build("22631");
    resources_ = dir_ / "Program Files" / "Brindlemoss Cam";
    ASSERT_TRUE(files::create_folders(resources_ / "camera"));
    ASSERT_TRUE(files::write_file(resources_ / "camera" / kSourceDll, "MZ"));
    cam_ = start_camera_thread();
  }
  void TearDown() override {
    camera_stop(*cam_);
    CameraMachine::TearDown();
  }
  void ship_real_script() {
    ASSERT_TRUE(files::copy_replace(QVCAM_SETUP_SCRIPT, resources_ / "camera" / kSetupScript));
  }
  void ship_script(const std::string& body) {
    ASSERT_TRUE(files::write_file(resources_ / "camera" / kSetupScript, body));
  }
  // Turns set_up's JSON answer into a Status. A failed answer is recorded as a test failure and
  // yields a default Status, and a null "message" becomes nullopt.
  Status run_set_up() {
    auto answer = set_up(*cam_, resources_);
    EXPECT_TRUE(answer.ok());
    if (!answer) return {};
    const auto& j = *answer;
    return {j.at("state").get<std::string>(),
            j.at("message").is_null() ? std::nullopt : std::optional(j.at("message").get<std::string>())};
  }
  std::filesystem::path resources_;
  std::shared_ptr<Camera> cam_;
};

// This is the full success path. The status is needs_setup with no message before and on after.
// The server key points at the shipped DLL with ThreadingModel "Both", the CLSID key's default
// value is the camera name, and exactly one camera is listed.
TEST_F(CameraSetup, TheShippedScriptRegistersTheSourceAndTheCameraTurnsOn) {
  ship_real_script();
  EXPECT_EQ(get_status_text(*cam_), (Status{"needs_setup", std::nullopt}));
  EXPECT_EQ(run_set_up(), Status::on());
  auto dll = resources_ / "camera" / kSourceDll;
  EXPECT_EQ(mf_source_dll_path(), dll);
  EXPECT_EQ(registry::get_string(kMachine, testing::server_key(kMfSourceClsid), "ThreadingModel"), "Both");
  EXPECT_EQ(reg_get_string(std::string("SOFTWARE\\Classes\\CLSID\\") + kMfSourceClsid, std::nullopt),
            kCameraName);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{kAskedLine, kFinishedLine, kRegisteredLine}));
  EXPECT_EQ(get_status_text(*cam_), Status::on());
  EXPECT_EQ(listed_cameras(), std::vector<std::string>{kCameraName});
}

// With ProgramData unset, the store is looked for under XDG_DATA_HOME, and the registry folder
// appears at data/BrindlemossCam/registry.
TEST_F(CameraSetup, TheShippedScriptFindsTheStoreWithoutProgramData) {
  env::unset("ProgramData");
  env::set("XDG_DATA_HOME", (dir_ / "data").string());
  set_build("22631");
  ship_real_script();
  EXPECT_EQ(run_set_up(), Status::on());
  EXPECT_TRUE(files::exists(dir_ / "data" / "BrindlemossCam" / "registry"));
}

TEST_F(CameraSetup, TheShippedScriptFailsWhenTheFileIsMissing) {
  ship_real_script();
  ASSERT_TRUE(files::remove(resources_ / "camera" / kSourceDll));
  EXPECT_EQ(run_set_up(), (Status{"needs_setup", status_text::kSetupUnfinished}));
  EXPECT_EQ(mf_source_dll_path(), std::nullopt);
}

TEST_F(CameraSetup, ExitCodesAreMapped) {
  struct Case {
    const char* script;
    Status status;
    std::vector<std::string> lines;
  };
  // A non-zero exit gives the unfinished message and a log line carrying the code. Exit 0 logs
  // finished, yet with no registered source the status stays needs_setup with no message.
  const Status unfinished{"needs_setup", status_text::kSetupUnfinished};
  auto unfinished_line = [](int code) {
    return "[app] " + setup_unfinished_line(static_cast<uint32_t>(code));
  };
  const Case cases[] = {
      {"exit 1", unfinished, {kAskedLine, unfinished_line(1)}},
      {"exit 255", unfinished, {kAskedLine, unfinished_line(255)}},
      // Finished, but the source still cannot be found: nothing to register.
      {"exit 0", {"needs_setup", std::nullopt}, {kAskedLine, kFinishedLine}},
  };
  for (const auto& c : cases) {
    // Clearing and reassigning the log folder each round keeps log_lines() to this case's lines
    // only.
    std::filesystem::remove_all(dir_ / "logs");
    set_log_folder(dir_ / "logs");
    ship_script(c.script);
    EXPECT_EQ(run_set_up(), c.status) << c.script;
    EXPECT_EQ(log_lines(), c.lines) << c.script;
  }
  EXPECT_EQ(
      setup_unfinished_line(1),
      "camera setup/repair did not finish (exit code 1): Windows' question was answered No or closed, or the "
      "files could not be registered");
}

// Codes are written as signed 32-bit values: 0x7FFFFFFF stays 2147483647, while 0xC0000005 becomes
// -1073741819 and 0xFFFFFFFF becomes -1.
TEST(SetupLine, ExitCodesAreWrittenAsSigned32BitNumbers) {
  struct Case {
    uint32_t code;
    const char* written;
  };
  for (auto c : {Case{1, "(exit code 1)"}, Case{0x7FFFFFFF, "(exit code 2147483647)"},
                 Case{0xC0000005, "(exit code -1073741819)"}, Case{0xFFFFFFFF, "(exit code -1)"}}) {
    EXPECT_NE(setup_unfinished_line(c.code).find(c.written), std::string::npos) << c.code;
  }
}

TEST_F(CameraSetup, AScriptHostThatCannotStartAnswersError) {
  ship_real_script();
  {
    // Inside this scope every process start fails with kProgramNotFound. That failure comes back
    // as the error state and a "could not start" log line after the asked line, and nothing is
    // registered.
    process::ScopedStartFaults faults([](const process::Command&) {
      return Error{process::kProgramNotFound, 2};
    });
    EXPECT_EQ(run_set_up(), (Status{"error", "Setup could not start: program not found"}));
  }
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             kAskedLine, "[app] camera setup/repair could not start: program not found"}));
  EXPECT_EQ(mf_source_dll_path(), std::nullopt);
}

// Below build 22000 set_up reports only the filter rule: needs_setup with kWindows10Missing, then
// on once the filter exists. A script that ran would leave a ".ran" file beside itself, so that
// file's absence shows the script never ran.
TEST_F(CameraSetup, Windows10AnswersTheFilterRuleAndRunsNothing) {
  set_build("19045");
  ship_script("touch \"$0.ran\"");
  EXPECT_EQ(run_set_up(), (Status{"needs_setup", status_text::kWindows10Missing}));
  register_filter();
  EXPECT_EQ(run_set_up(), Status::on());
  EXPECT_FALSE(files::exists(resources_ / "camera" / "install-camera.ps1.ran"));
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{
                "[app] Windows 10: Brindlemoss Cam (DirectShow) is in class apps' camera lists"});
}

// Without a resources folder the call fails with non-empty text, though the asked line has already
// been logged.
TEST_F(CameraSetup, AnUnknownResourceFolderRejectsTheCall) {
  auto answer = set_up(*cam_, std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().text.empty());
  EXPECT_EQ(log_lines(), std::vector<std::string>{kAskedLine});
}

}  // namespace
}  // namespace qvcam::frames

/*
 * Drives the shell's commands through the real dispatcher and command table, and checks the free
 * functions the shell uses at start-up: machine facts and notes, page environment script,
 * command-line reading, process waiting and environment cleanup. The ShellCommands fixture points
 * APPDATA at a temporary folder, sends the log there, and runs the queue loop on a thread of its
 * own. Each test then calls commands by name with a JSON body and blocks on the reply. Tests
 * without the fixture save every environment variable they change and put it back at their end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include "app/command_table.h"
#include "app/entry.h"
#include "platform/log.h"
#include "app/machine.h"
#include "app/page_env.h"
#include "app/settings_commands.h"
#include "core/settings_store.h"
#include "app/setup.h"
#include "app/shell_commands.h"
#include "app/shell_windows.h"
#include "app/tests/fake_window_host.h"
#include "engine/probes.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tests/temp_folder.h"
#include "platform/webcam_devices.h"

namespace qvcam::app {
namespace {

// Any read failure gives an empty string, so a missing file compares unequal to any expected
// non-empty content instead of failing the test outright.
std::string read(const std::filesystem::path& p) {
  auto bytes = files::read_all(p);
  return bytes.ok() ? *bytes : "";
}

// The shell's commands through the real dispatcher, with the log and settings in a temp folder.
class ShellCommands : public ::testing::Test {
 protected:
  // APPDATA is set before any command runs so that settings paths resolve inside root_. The loop
  // runs on its own thread so the test thread can block on a reply's future while the loop keeps
  // serving the host.
  void SetUp() override {
    env::set("APPDATA", root_.path().string());
    set_log_folder(root_ / "logs");
    loop_thread_ = std::thread([this] { loop_.run(); });
  }
  // quit() must come before join(): run() only returns after quit, so joining first would wait for
  // ever.
  void TearDown() override {
    loop_.quit();
    loop_thread_.join();
    env::unset("APPDATA");
  }
  // Sends the request as if from the window labelled "main" and blocks until the loop delivers the
  // reply.
  webview::Reply call(const std::string& name, const std::string& body) {
    return host_.dispatch({name, "main", false, body, {}}).get();
  }
  // Concatenates every log file in the folder; the listing is dereferenced unchecked, so the
  // callers write at least one log line first.
  std::string log_text() {
    std::string all;
    auto names = files::list(root_ / "logs");
    for (const auto& name : *names) all += read(root_ / "logs" / name);
    return all;
  }

  qvcam::testing::TempFolder root_;
  webview::QueueLoop loop_;
  // host_ is declared after loop_ because it is built from it; members are constructed in
  // declaration order.
  webview::Host host_{loop_, command_table()};
  std::thread loop_thread_;
};

// Page text goes into the log on one line with its line breaks escaped, so text holding an
// embedded date and "[app]" cannot pass for a line of its own.
TEST_F(ShellCommands, PageLogTextCannotForgeALine) {
  ASSERT_EQ(call("log_event", R"({"text":"webcam 640x480"})").kind, webview::Reply::Kind::value);
  auto forged = call("log_event", R"({"text":"ok\n2030-01-01 00:00:00.000  [app] camera removed\r\nend"})");
  ASSERT_EQ(forged.kind, webview::Reply::Kind::value);
  // A refused call writes nothing; the count of two lines below includes only the two accepted
  // texts.
  EXPECT_EQ(call("log_event", "{}").error, "command log_event missing required key text");

  auto text = log_text();
  EXPECT_NE(text.find("  [page] webcam 640x480\n"), std::string::npos) << text;
  // In the source literal "\\n" is a backslash followed by n: the log holds those two characters
  // where the page sent a line break.
  EXPECT_NE(text.find("  [page] ok\\n2030-01-01 00:00:00.000  [app] camera removed\\r\\nend\n"), std::string::npos)
      << text;
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 2u);
}

// A page's error report with its stack runs to tens of kilobytes: it is written whole, on one line.
TEST_F(ShellCommands, PageLogTextIsWrittenWholeHoweverLong) {
  // The first appended piece is "\n    at frame19", since the opening text is 19 characters long;
  // pieces are added until the text passes 200 KiB, giving thousands of line breaks.
  std::string report = "camera page failed:";
  while (report.size() < 200 * 1024) report += "\n    at frame" + std::to_string(report.size());
  // dump() escapes the line breaks for transport only; the command receives the text with real
  // line breaks.
  ASSERT_EQ(call("log_event", Json{{"text", report}}.dump()).kind, webview::Reply::Kind::value);
  auto text = log_text();
  // The log line must equal the report passed through escape_line_breaks, with no cut at any
  // length.
  EXPECT_NE(text.find("  [page] " + escape_line_breaks(report) + "\n"), std::string::npos);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 1u);
}

// Only a JSON boolean true under startWithWindows reads as true; a missing file, false, the string
// "true", the number 1, another key and unparsable text all read false.
TEST_F(ShellCommands, StartWithWindowsIsTrueOnlyForTheSavedBooleanTrue) {
  struct Case {
    const char* app_json;  // nullptr: no file
    bool expected;
  };
  const Case cases[] = {
      {nullptr, false},
      {R"({"startWithWindows":true})", true},
      {R"({"startWithWindows":false})", false},
      {R"({"startWithWindows":"true"})", false},
      {R"({"startWithWindows":1})", false},
      {R"({"movedFromWebView2":true})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_json ? c.app_json : "no file");
    // The file and its backup are removed before each case so that no copy written by an earlier
    // case can answer for this one.
    auto file = *core::app_json_path();
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".bak");
    if (c.app_json) {
      // The settings folder may not exist yet under a fresh temporary folder, and the stream
      // cannot create it.
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << c.app_json;
    }
    EXPECT_EQ(call("get_start_with_windows", "{}").value, c.expected);
  }
  // The final check runs with APPDATA unset; the command still answers with a value, false,
  // instead of an error.
  env::unset("APPDATA");  // no settings folder at all
  EXPECT_EQ(call("get_start_with_windows", "{}").value, false);
}

// The webcam commands get their arguments typed by the table: a malformed call is refused with
// the dispatcher's texts before any device is opened.
TEST_F(ShellCommands, WebcamArgumentsAreReadByTheDispatcher) {
  namespace wd = webcam_devices;
  // One fake camera whose only camera control is exposure; having no white balance control is what
  // makes the accepted lines below begin "no white balance control".
  wd::FakeDevice cam;
  cam.friendly_name = "HD Webcam";
  cam.device_path = "\\\\?\\usb#vid_0c45&pid_6366&mi_00#6&2f3b1a4c&0&0000";
  // The expected lock line, "held at -5 (it was manual)", shows -5 is the value this control
  // reports and kFlagsManual its mode.
  cam.camera_control[wd::kCameraControlExposure] = wd::FakeControl::make(-11, -2, -5, wd::kFlagsManual);
  wd::ScopedDevices devices({cam});
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // Cases cover a missing key, a wrong type, 2147483648 (2^31, one above the largest signed 32-bit
  // value) and a fractional number where an integer is expected.
  const Case cases[] = {
      {"webcam_steady", R"({"action":"lock"})", "command webcam_steady missing required key label"},
      {"webcam_steady", R"({"label":"HD Webcam"})", "command webcam_steady missing required key action"},
      {"webcam_steady", R"({"label":5,"action":"lock"})",
       "invalid args `label` for command `webcam_steady`: invalid type: number `5`, expected a string"},
      {"webcam_steady", R"({"label":"HD Webcam","action":"apply","wb":"4600"})",
       "invalid args `wb` for command `webcam_steady`: invalid type: string `\"4600\"`, expected an integer"},
      {"webcam_steady", R"({"label":"HD Webcam","action":"apply","exposure":2147483648})",
       "invalid args `exposure` for command `webcam_steady`: invalid value: integer `2147483648`, out of "
       "range"},
      {"webcam_steady", R"({"label":"HD Webcam","action":"apply","wb":4600.5})",
       "invalid args `wb` for command `webcam_steady`: invalid type: number `4600.5`, expected an integer"},
      {"webcam_keep30", R"({"label":"HD Webcam"})", "command webcam_keep30 missing required key keep"},
      {"webcam_keep30", R"({"label":"HD Webcam","keep":"true"})",
       "invalid args `keep` for command `webcam_keep30`: invalid type: string `\"true\"`, expected a "
       "boolean"},
      {"webcam_refocus", "{}", "command webcam_refocus missing required key label"},
      {"webcam_refocus", R"({"label":null})",
       "invalid args `label` for command `webcam_refocus`: invalid type: null, expected a string"},
      {"webcam_settings_open", "{}", "command webcam_settings_open missing required key label"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    EXPECT_EQ(reply.kind, webview::Reply::Kind::error) << c.args;
    EXPECT_EQ(reply.error, c.error);
  }
  // binds staying 0 shows that none of the refused calls reached the device.
  EXPECT_EQ(devices.device(0).binds, 0);

  // Both values may be left out or null; the lowest 32-bit value reaches the driver like any other.
  const std::pair<const char*, const char*> accepted[] = {
      {R"({"label":"HD Webcam","action":"lock"})",
       "HD Webcam: no white balance control; exposure held at -5 (it was manual)"},
      {R"({"label":"HD Webcam","action":"apply","wb":null,"exposure":-2147483648})",
       "HD Webcam: no white balance control; exposure could not be held"},
  };
  // The lowest signed 32-bit value, -2147483648, passes the dispatcher while 2147483648 above was
  // refused; the device's answer then appears in the reply's line.
  for (const auto& [args, line] : accepted) {
    auto reply = call("webcam_steady", args);
    ASSERT_EQ(reply.kind, webview::Reply::Kind::value) << args << ": " << reply.error;
    EXPECT_EQ(reply.value["line"], line);
  }
}

// The driver's dialog is owned by the window whose page asked for it; without a handle for that
// window it opens all the same, owned by nobody.
TEST_F(ShellCommands, WebcamSettingsDialogIsOwnedByTheAskingWindow) {
  namespace wd = webcam_devices;
  wd::FakeDevice cam;
  cam.friendly_name = "HD Webcam";
  cam.device_path = "\\\\?\\usb#vid_0c45&pid_6366&mi_00#6&2f3b1a4c&0&0000";
  cam.property_pages = {"{71F96464-78F3-11D0-A18C-00A0C9118956}"};
  // The camera has a property page, so it can show a settings dialog.
  wd::ScopedDevices devices({cam});
  testing::FakeWindowHost windows;
  // Registering ShellWindows over the fake host lets webcam_settings_open look up the asking
  // window's native handle.
  host_.manage(std::make_shared<ShellWindows>(windows));
  windows.run_on_ui([&] {
    ASSERT_TRUE(windows.create_window(WindowOptions{.label = "main"}));
    ASSERT_TRUE(windows.create_window(WindowOptions{.label = "studio"}));
  });
  // Reads a handle on the UI thread; the dereference needs the window to exist, so it is only used
  // for windows created above.
  const auto handle_of = [&](const std::string& label) {
    return on_ui(windows, [&] { return *windows.native_handle(label); });
  };

  struct Case {
    const char* caller;
    const char* failing;  // a window-system request that fails
    std::uintptr_t owner;
  };
  // The handles are taken while the list is built, before any case sets a failing request. A known
  // caller's handle becomes the owner; an unknown label, an unnamed caller or a failing handle
  // lookup all give owner 0.
  for (const Case& c : {Case{"studio", "", handle_of("studio")}, Case{"main", "", handle_of("main")},
                        Case{"timer", "", 0},  // no such window
                        Case{"", "", 0},       // a caller the server could not name
                        Case{"studio", "native_handle studio", 0}}) {
    SCOPED_TRACE(c.caller);
    // Each case sets the failing list afresh on the UI thread, so an earlier case's failure does
    // not carry over.
    windows.run_on_ui([&] { windows.failing = {c.failing}; });
    // dispatch is used instead of call() because the reply only comes once the dialog closes;
    // blocking on it here would never return.
    auto reply = host_.dispatch({"webcam_settings_open", c.caller, false, R"({"label":"HD Webcam"})", {}});
    // dialogs() still lists the dialogs closed in earlier cases, so the search below picks the one
    // still open.
    ASSERT_TRUE(devices.wait_for_open_dialogs(1));
    auto shown = devices.dialogs();
    auto open = std::find_if(shown.begin(), shown.end(), [](const wd::ShownDialog& d) { return d.open; });
    ASSERT_NE(open, shown.end());
    EXPECT_EQ(open->owner, c.owner);
    // Closing the dialog is what lets the command finish; its value is the camera's label.
    devices.close_dialog(open->id);
    auto answer = reply.get();
    ASSERT_EQ(answer.kind, webview::Reply::Kind::value) << answer.error;
    EXPECT_EQ(answer.value, "HD Webcam");
  }
}

// The bar's height must be a whole number of pixels from 0 to below 2^32.
TEST_F(ShellCommands, BarFitTakesOnlyANonNegativeWholeHeight) {
  // 300.5, -1 and 4294967296 (2^32) are each refused with their own text, so the height must be an
  // unsigned 32-bit whole number.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"height":300.5})",
       "invalid args `height` for command `bar_fit`: invalid type: number `300.5`, expected an integer"},
      {R"({"height":-1})",
       "invalid args `height` for command `bar_fit`: invalid value: integer `-1`, expected a non-negative "
       "integer"},
      {R"({"height":4294967296})",
       "invalid args `height` for command `bar_fit`: invalid value: integer `4294967296`, out of range"},
      {"{}", "command bar_fit missing required key height"},
  };
  for (const auto& [args, error] : cases) {
    auto reply = call("bar_fit", args);
    EXPECT_EQ(reply.kind, webview::Reply::Kind::error) << args;
    EXPECT_EQ(reply.error, error);
  }
}

// A `values` that is no object or `looks` that is no array is refused by the dispatcher: the
// stored map, its last good copy and the move flag stay as they were.
TEST_F(ShellCommands, SettingsOfTheWrongShapeAreRefusedBeforeAnyFileIsTouched) {
  // The store and its backup get different contents, so a write to either one, or a restore of one
  // from the other, would show in the checks below.
  auto folder = *core::settings_folder();
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "settings.json") << R"({"qvcam.a":"1"})";
  std::ofstream(folder / "settings.json.bak") << R"({"qvcam.a":"0"})";
  struct Case {
    const char* command;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"settings_save", R"({"values":null})",
       "invalid args `values` for command `settings_save`: invalid type: null, expected an object"},
      {"settings_save", R"({"values":["qvcam.a"]})",
       "invalid args `values` for command `settings_save`: invalid type: array `[\"qvcam.a\"]`, expected an "
       "object"},
      {"settings_save", R"({"values":"{}"})",
       "invalid args `values` for command `settings_save`: invalid type: string `\"{}\"`, expected an "
       "object"},
      {"settings_save", "{}", "command settings_save missing required key values"},
      {"settings_move_in", R"({"values":null,"looks":[]})",
       "invalid args `values` for command `settings_move_in`: invalid type: null, expected an object"},
      {"settings_move_in", R"({"values":{},"looks":{"id":"a"}})",
       "invalid args `looks` for command `settings_move_in`: invalid type: object `{\"id\":\"a\"}`, expected "
       "an array"},
      {"settings_move_in", R"({"values":{}})", "command settings_move_in missing required key looks"},
  };
  // After every refused call both files are byte-for-byte unchanged, and neither app.json nor a
  // Looks folder has been created.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    auto reply = call(c.command, c.body);
    EXPECT_EQ(reply.kind, webview::Reply::Kind::error);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(read(folder / "settings.json"), R"({"qvcam.a":"1"})");
    EXPECT_EQ(read(folder / "settings.json.bak"), R"({"qvcam.a":"0"})");
    EXPECT_FALSE(std::filesystem::exists(folder / "app.json"));
    EXPECT_FALSE(std::filesystem::exists(folder / "Looks"));
  }
  // The right shapes still go through, and the answer keeps "moved" before "values".
  EXPECT_EQ(call("settings_save", R"({"values":{"qvcam.b":"2"}})").kind, webview::Reply::Kind::value);
  // moved is false because no settings_move_in succeeded. The saved map replaced the stored one
  // whole: qvcam.a is gone, not merged.
  EXPECT_EQ(call("settings_load", "{}").value.dump(), R"({"moved":false,"values":{"qvcam.b":"2"}})");
}

// The stand-in registry is this machine: QVCAM_WINDOWS_BUILD decides its build at every start.
TEST(MachineRegistry, TheEnvironmentsWindowsBuildHoldsAtEveryStart) {
  // ProgramData points at a temporary folder, so what seed_machine_registry stores lasts from one
  // step to the next within this test only.
  qvcam::testing::TempFolder data;
  auto saved_data = env::get("ProgramData");
  auto saved_build = env::get("QVCAM_WINDOWS_BUILD");
  env::set("ProgramData", data.path().string());
  struct Step {
    std::optional<std::string> variable;
    unsigned build;
  };
  // The steps must run in this order: each start sees the build stored by the one before.
  const Step starts[] = {
      {std::nullopt, 22631},  // a fresh machine is Windows 11
      {"19045", 19045},       // the variable wins over what is stored
      {"22000", 22000},       // ... at every start, not only the first
      {std::nullopt, 22000},  // without it, the stored build stays
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.variable.value_or("unset"));
    if (s.variable)
      env::set("QVCAM_WINDOWS_BUILD", *s.variable);
    else
      env::unset("QVCAM_WINDOWS_BUILD");
    // Each step seeds and then reads the build back, as one start of the program would.
    seed_machine_registry();
    EXPECT_EQ(windows_build(), s.build);
  }
  if (saved_data)
    env::set("ProgramData", *saved_data);
  else
    env::unset("ProgramData");
  if (saved_build)
    env::set("QVCAM_WINDOWS_BUILD", *saved_build);
  else
    env::unset("QVCAM_WINDOWS_BUILD");
}

// The program-files folder is ProgramFiles: without it no copy counts as installed, so none
// manages the sign-in entry.
TEST(InstalledUnderProgramFiles, FollowsTheFolderLayer) {
  // With ProgramFiles set to the executable's grandparent the executable lies two levels below it,
  // e.g. /a/b/cam under /a, and counts as installed.
  auto saved = env::get("ProgramFiles");
  auto exe = *process::executable_path();
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {exe.parent_path().parent_path().string(), true},
      {"/nowhere/Program Files", false},
  };
  for (const auto& [variable, expected] : cases) {
    SCOPED_TRACE(variable.value_or("unset"));
    if (variable)
      env::set("ProgramFiles", *variable);
    else
      env::unset("ProgramFiles");
    EXPECT_EQ(installed_under_program_files(), expected);
  }
  if (saved)
    env::set("ProgramFiles", *saved);
  else
    env::unset("ProgramFiles");
}

TEST(PageEnv, StatementCarriesTheWindowFactsAndTheWire) {
  // The arguments are page name, hidden start, {Windows build, flag} and {port, window label,
  // invoke key}. The full literal pins every key, its order and its quoting.
  auto script = page_env_script("bar", false, {22000, true}, {4242, "bar", "k3y"});
  EXPECT_EQ(script,
            "window.__QVCAM_ENV = { page: \"bar\", spikeTransport: \"protocol\", spikeSeconds: 20, fakeWebcam: false, "
            "background: false, test: false, profile: \"\", windows10: false, experiment: \"none\", greenTest: "
            "\"none\", version: \"0.2.155\", contentBase: \"http://qvcontent.localhost:4242\", forceQuality: \"\", "
            "ghostCut: false, lookahead: false, port: 4242, window: \"bar\", invokeKey: \"k3y\" };");
  // A hidden start on build 19045 sets background and windows10 true, and this call's contentBase
  // comes out empty.
  auto hidden_win10 = page_env_script("app", true, {19045, false}, {1, "main", "k"});
  EXPECT_NE(hidden_win10.find("background: true,"), std::string::npos);
  EXPECT_NE(hidden_win10.find("windows10: true,"), std::string::npos);
  EXPECT_NE(hidden_win10.find("contentBase: \"\","), std::string::npos);
  // A page name is written as a string literal whatever it holds.
  EXPECT_NE(page_env_script("a\"b", false, {}, {}).find(R"(page: "a\"b",)"), std::string::npos);
}

// Default facts give four lines: how it was started, the PC, the runtime and the graphics chip.
// 15.81 GiB prints as 16 GB.
TEST(MachineNotes, LinesFollowTheFacts) {
  MachineFacts f;
  f.version = "0.2.155";
  f.processor = "Intel(R) Core(TM) i5";
  f.logical_processors = 8;
  f.memory_gib = 15.81;
  f.windows_build = 22631;
  auto lines = machine_note_lines(f);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "started by the teacher (version 0.2.155)");
  EXPECT_EQ(lines[1], "this PC: Intel(R) Core(TM) i5, 8 threads, 16 GB memory, Windows build 22631");
  EXPECT_EQ(lines[2], "Microsoft Visual C++ runtime (x64): not installed (the native cut-out engine needs 14.44 or newer)");
  EXPECT_EQ(lines[3], "graphics chip: unknown: Auto runs Balanced on the processor, Best on the faster engine as measured");

  // The second round sets every optional fact, and 0.4 GiB prints as 0 GB.
  f.background = true;
  f.memory_gib = 0.4;
  f.vc_runtime = "14.40.33810";
  // The quoted step is the last line with text after the byte-order mark, carriage returns and
  // trailing blank or space-only lines are passed over: "step two: installed".
  f.installer_log = "\xEF\xBB\xBFstep one\r\nstep two: installed\r\n\r\n  \n";
  f.chip = GraphicsChip{"Radeon", 0x1002};
  lines = machine_note_lines(f);
  EXPECT_EQ(lines[0], "started by Windows at sign-in (hidden) (version 0.2.155)");
  EXPECT_NE(lines[1].find(", 0 GB memory,"), std::string::npos);
  EXPECT_EQ(lines[2],
            "Microsoft Visual C++ runtime (x64): 14.40.33810 (the native cut-out engine needs 14.44 or newer); "
            "installer's runtime step: step two: installed");
  // The run-time check's problem comes before the installer's step.
  f.vc_runtime_problem = "the runtime is too old";
  // A run-time check problem is placed between the version requirement and the installer's step.
  EXPECT_EQ(machine_note_lines(f)[2],
            "Microsoft Visual C++ runtime (x64): 14.40.33810 (the native cut-out engine needs 14.44 or newer); "
            "the runtime is too old; installer's runtime step: step two: installed");
  f.vc_runtime_problem.reset();
  // lines still holds the second round's result, with the Radeon chip: any vendor other than
  // 0x10DE is described as not NVIDIA.
  EXPECT_EQ(lines[3],
            "graphics chip: Radeon (vendor 1002, not NVIDIA): Auto runs Balanced on the processor, Best on the "
            "faster engine as measured");

  // A note that is not valid UTF-8 is not quoted at all, so the runtime line ends right after the
  // version requirement.
  f.installer_log = "step one\nnot text: \xFF\n";  // not UTF-8: nothing is quoted
  EXPECT_TRUE(machine_note_lines(f)[2].ends_with("needs 14.44 or newer)")) << machine_note_lines(f)[2];
  // The line is quoted trimmed at both ends and without its leading byte-order marks; blank
  // lines (white space or marks only) are passed over.
  const std::pair<std::string, std::string> quoted[] = {
      {"step one\n\t last step \r\n", "last step"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF  indented\n \t\r\n", "indented"},
      {" \xEF\xBB\xBF\tmarked\n", "marked"},
      {"step one\nmiddle \xEF\xBB\xBF kept\n\xE3\x80\x80\n", "middle \xEF\xBB\xBF kept"},
      {"step one\n\xEF\xBB\xBF \r\n", "step one"},
  };
  // Trailing and leading white space are trimmed and leading marks dropped, repeated ones too,
  // while a mark inside the line stays; the expected steps show which lines count as blank.
  for (const auto& [note, step] : quoted) {
    f.installer_log = note;
    auto runtime = machine_note_lines(f)[2];
    EXPECT_TRUE(runtime.ends_with("; installer's runtime step: " + step)) << runtime;
  }
  // A one-line note with no final line break is still quoted, without its leading mark.
  f.installer_log = "\xEF\xBB\xBFonly line";
  f.chip = GraphicsChip{"GeForce", 0x10DE};
  lines = machine_note_lines(f);
  EXPECT_TRUE(lines[2].ends_with("; installer's runtime step: only line")) << lines[2];
  EXPECT_EQ(lines[3], "graphics chip: GeForce (NVIDIA): Auto runs the cut-out on the faster engine as measured");
  f.chip = GraphicsChip{"UHD", 0x8086};
  // intel_integrated picks the OpenVINO line for the chip.
  f.intel_integrated = true;
  EXPECT_EQ(machine_note_lines(f)[3],
            "graphics chip: UHD (Intel integrated graphics): Auto uses OpenVINO (the graphics chip, then the "
            "processor) when it works, the processor otherwise");
}

// The installer's note is read only when it is a regular file: a pipe at its name answers at once
// (the start would wait for a writer for ever). A link, as packaging makes them, is quoted.
TEST(MachineNotes, TheInstallerNoteIsReadOnlyFromAFileOfItsOwn) {
  namespace fs = std::filesystem;
  qvcam::testing::TempFolder install;
  ASSERT_TRUE(files::create_folders(install / "engine"));
  // The note lives at engine/vc-runtime.log under the install root passed to read_machine_facts.
  const auto note = install / "engine" / "vc-runtime.log";
  ASSERT_TRUE(files::write_file(install / "elsewhere.txt", "private line\n"));
  // Reads the facts on another thread with a 20 second limit. If the read hangs on the pipe,
  // opening it read-write without blocking gives the waiting open its other end, so the future can
  // still be collected instead of blocking the test for ever.
  auto facts_at_once = [&] {
    auto facts = std::async(std::launch::async, [&] { return read_machine_facts(false, install.path()); });
    if (facts.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the note's read waited";
      int release = ::open(note.c_str(), O_RDWR | O_NONBLOCK);  // lets a waiting open go on
      auto f = facts.get();
      if (release >= 0) ::close(release);
      return f;
    }
    return facts.get();
  };
  // A named pipe at the note's path yields no installer log at all.
  ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
  EXPECT_EQ(facts_at_once().installer_log, std::nullopt);
  ASSERT_TRUE(files::remove(note));
  // Through a symbolic link the target file's contents are read and quoted.
  fs::create_symlink(install / "elsewhere.txt", note);
  EXPECT_EQ(facts_at_once().installer_log, "private line\n");
  ASSERT_TRUE(files::remove(note));
  ASSERT_TRUE(files::write_file(note, "installed 14.44\n"));
  auto facts = facts_at_once();
  EXPECT_EQ(facts.installer_log, "installed 14.44\n");
  // The run-time problem is whatever check_vc_runtime reports on this machine, passed through
  // unchanged.
  EXPECT_EQ(facts.vc_runtime_problem, engine::check_vc_runtime());
  EXPECT_TRUE(machine_note_lines(facts)[2].ends_with("; installer's runtime step: installed 14.44"));
}

// The note only grows, one step a line: of a note larger than what is read at once, its end is
// read, and the last step is still quoted.
TEST(MachineNotes, ALargeInstallerNoteStillGivesItsLastStep) {
  qvcam::testing::TempFolder install;
  ASSERT_TRUE(files::create_folders(install / "engine"));
  const auto note = install / "engine" / "vc-runtime.log";
  // 3u << 20 is 3 MiB, three times the 1 MiB read limit checked below; lines grows past 2 MiB and
  // blanks past 5u << 19, 2.5 MiB.
  const std::string filler(3u << 20, 'x');  // one line longer than the whole read
  std::string lines;
  while (lines.size() < (2u << 20)) lines += "repaired 14.40: step of an earlier install\r\n";
  std::string blanks;
  while (blanks.size() < (5u << 19)) blanks += " \t\r\n\xEF\xBB\xBF\n";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> step;
  };
  // A step is quoted whenever a whole last non-blank line lies inside what is read. When the read
  // only sees part of one overlong line, nothing is quoted.
  const Case cases[] = {
      {"many lines, the last one blank", lines + "installed 14.44\r\n\r\n  \n", "installed 14.44"},
      // The cut lands inside a character of an earlier line: what is read is still text.
      {"cut inside a character", "\xE2\x9C\x93" + lines + "done \xE2\x9C\x93\n", "done \xE2\x9C\x93"},
      {"a long line before the last", filler + "\nlast step\n", "last step"},
      {"one line longer than the read", filler + "\n", std::nullopt},
      // A tail of blank lines longer than a read: the step before it is found further back.
      {"blank lines longer than a read", lines + "installed 14.44\n" + blanks, "installed 14.44"},
      {"only blank lines", blanks, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(files::write_file(note, c.text));
    auto facts = read_machine_facts(false, install.path());
    // Every case gives an installer log, even when no step is quoted, and none exceeds the 1 MiB
    // read.
    ASSERT_TRUE(facts.installer_log);
    EXPECT_LE(facts.installer_log->size(), 1u << 20);
    auto runtime = machine_note_lines(facts)[2];
    if (c.step) EXPECT_TRUE(runtime.ends_with("; installer's runtime step: " + *c.step)) << runtime.substr(0, 300);
    else EXPECT_EQ(runtime.find("installer's runtime step"), std::string::npos) << runtime.substr(0, 300);
  }
}

// Accepts decimal digits with an optional leading plus up to 4294967295. A minus sign, overflow,
// trailing characters, an empty or lone "+" value, or no value gives nothing, and the first
// occurrence wins when the switch repeats.
TEST(CommandLine, WaitForPidValueReadsOnlyAPlainUnsigned32BitNumber) {
  struct Case {
    std::vector<std::string> args;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {
      {{"cam", "--wait-for-pid", "12"}, 12u},
      {{"cam", "--wait-for-pid", "+12"}, 12u},
      {{"cam", "--wait-for-pid", "4294967295"}, 4294967295u},
      {{"cam", "--wait-for-pid", "4294967296"}, std::nullopt},
      {{"cam", "--wait-for-pid", "-12"}, std::nullopt},
      {{"cam", "--wait-for-pid", "12a"}, std::nullopt},
      {{"cam", "--wait-for-pid", ""}, std::nullopt},
      {{"cam", "--wait-for-pid", "+"}, std::nullopt},
      {{"cam", "--wait-for-pid"}, std::nullopt},
      {{"cam", "--wait-for-pid", "7", "--wait-for-pid", "8"}, 7u},
      {{"cam"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(wait_for_pid_value(c.args), c.expected);
  }
  // --background counts wherever it stands, even in the place of the pid value; the match is exact
  // and case-sensitive, so --Background and background do not count.
  EXPECT_TRUE(has_background_switch({"cam", "--wait-for-pid", "--background"}));
  EXPECT_FALSE(has_background_switch({"cam", "--Background", "background"}));
}

TEST(CommandLine, WaitForProcessReturnsWhenTheProcessEnds) {
  // The child sleeps 200 ms and exits with _exit, so it runs none of the parent's test teardown.
  pid_t child = ::fork();
  if (child == 0) {
    ::usleep(200 * 1000);
    ::_exit(0);
  }
  auto started = std::chrono::steady_clock::now();
  // The limit is far above the child's life: returning at all before it shows the wait ended.
  wait_for_process(static_cast<uint32_t>(child), 60000);
  // Finishing well under the limit shows the wait ended with the child, not with its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(::kill(child, 0), 0);  // a zombie until reaped: the wait did not need it gone
  ::waitpid(child, nullptr, 0);
  wait_for_process(0xFFFFFFF0u, 60000);  // no such process: no wait
}

TEST(ProcessEntry, WebViewSettingsFromTheEnvironmentAreRemoved) {
  // With both variables set and no marker present, both are removed and the marker names
  // WEBVIEW2_USER_DATA_FOLDER.
  env::unset("QVCAM_WV2_IGNORED");
  env::set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "x");
  env::set("WEBVIEW2_USER_DATA_FOLDER", "y");
  clean_webview_environment();
  EXPECT_FALSE(env::get("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"));
  EXPECT_FALSE(env::get("WEBVIEW2_USER_DATA_FOLDER"));
  EXPECT_EQ(env::get("QVCAM_WV2_IGNORED"), "WEBVIEW2_USER_DATA_FOLDER");
  // With nothing left to remove, a marker that is already set keeps its value.
  env::set("QVCAM_WV2_IGNORED", "inherited");
  clean_webview_environment();
  EXPECT_EQ(env::get("QVCAM_WV2_IGNORED"), "inherited");
  env::unset("QVCAM_WV2_IGNORED");
}

}  // namespace
}  // namespace qvcam::app

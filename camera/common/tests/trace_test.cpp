#include "camera/common/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/tests/temp_folder.h"
#ifndef _WIN32
#include "platform/log.h"
#endif
#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <sys/stat.h>
#endif

namespace qvcam::camera {
namespace {

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loads the trace state with a capturing sink and the given environment; restores it after.
class TraceTest : public ::testing::Test {
 protected:
  void load(const std::string& log_file, const std::string& local_app_data) {
    set_env("QVCAM_LOG_FILE", log_file);
    set_env("LOCALAPPDATA", local_app_data);
    set_trace_event_sink([this](std::u16string_view m) { events_.emplace_back(m); });
    trace_load();
  }
  ~TraceTest() override {
    trace_unload();
    set_trace_event_sink(nullptr);
    set_env("QVCAM_LOG_FILE", "");
    set_env("LOCALAPPDATA", "");
  }
  qvcam::testing::TempFolder dir_;
  std::vector<std::u16string> events_;
};

TEST_F(TraceTest, MessagesAreCutAt1023Units) {
  load("", "");
  trace("%s", std::string(1023, 'a').c_str());
  trace("%s", std::string(1100, 'b').c_str());
  trace("%s", (std::string(1022, 'c') + "\xF0\x9F\x98\x80").c_str());  // a pair that would straddle
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0], std::u16string(1023, u'a'));
  EXPECT_EQ(events_[1], std::u16string(1100, u'b').substr(0, 1023));
  EXPECT_EQ(events_[2], std::u16string(1022, u'c'));
}

TEST_F(TraceTest, LogFileGetsLfLinesAndSkipsWhatDoesNotFit) {
  const auto file = dir_ / "trace.txt";
  load(file.string(), "");
  trace("MediaStream started %ux%u %s", 1280u, 720u, "NV12");
  trace("caf\xC3\xA9 %d", 7);
  trace("%s", std::string(1000, '\xE2').c_str());  // invalid bytes: replacement characters
  trace("%s", std::string(1023, 'x').c_str());     // fits: 1023 bytes
  std::string wide_text;
  for (int i = 0; i < 700; ++i) wide_text += "\xE2\x82\xAC";  // 700 euro signs: 2100 bytes
  trace("%s", wide_text.c_str());
  EXPECT_EQ(events_.size(), 5u);  // the event provider gets everything
  const std::string text = read_all(file);
  const std::string expected_start = "MediaStream started 1280x720 NV12\ncaf\xC3\xA9 7\n";
  EXPECT_TRUE(text.starts_with(expected_start)) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with(std::string(1023, 'x') + "\n"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("\xE2\x82\xAC"), std::string::npos);  // over 2046 bytes: not in the file
}

TEST_F(TraceTest, LogFileInAMissingFolderWritesNothingButEventsStillFlow) {
  const auto file = dir_ / "missing" / "trace.txt";
  load(file.string(), "");
  trace("hello");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], u"hello");
}

// The host may be an elevated app: whatever else stands at the log's name (a second hard link
// of another file, a folder, a link) takes nothing and is left as it was; the events still flow.
TEST_F(TraceTest, OnlyAFileOfItsOwnAtTheLogNameTakesTheLines) {
  namespace fs = std::filesystem;
  const auto file = dir_ / "trace.txt";
  const auto outside = dir_ / "outside.txt";
  struct Case {
    const char* what;
    void (*make)(const fs::path& from, const fs::path& to);
  };
  const Case cases[] = {
      {"second hard link", [](const fs::path& from, const fs::path& to) { fs::create_hard_link(from, to); }},
      {"folder", [](const fs::path&, const fs::path& to) { fs::create_directory(to); }},
#ifndef _WIN32
      {"symbolic link", [](const fs::path& from, const fs::path& to) { fs::create_symlink(from, to); }},
      {"pipe", [](const fs::path&, const fs::path& to) { ASSERT_EQ(::mkfifo(to.c_str(), 0644), 0); }},
#endif
  };
  load(file.string(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    std::ofstream(outside, std::ios::binary) << "secret";
    c.make(outside, file);
    trace("hello");
    EXPECT_EQ(read_all(outside), "secret");
    if (fs::is_directory(file)) EXPECT_TRUE(fs::is_empty(file));
    ASSERT_EQ(events_.size(), 1u);
    fs::remove(file);
    fs::remove(outside);
  }
  // The name cleared, a file of its own is made and takes the line.
  trace("again");
  EXPECT_EQ(read_all(file), "again\n");
}

TEST_F(TraceTest, DailyFileGetsCrLfLinesWithHostAndProcess) {
  load("", dir_.path().string());
  log("connected to the Brindlemoss Cam app's pictures");
  log("first picture sent %llu ms after the stream started (%s, %dx%d)", 120ull, "a card", 640, 480);
  const auto folder = dir_.path() / kProgramFolder / "logs";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(files[0].filename().string(), std::regex(R"(directshow-\d{4}-\d{2}-\d{2}\.log)")));
  const std::string text = read_all(files[0]);
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}  \[camera_common_tests(\.exe)? \d+, 64-bit\] )"
      R"(connected to the Brindlemoss Cam app's pictures\r\n)"
      R"(.{23}  \[[^\]]+\] first picture sent 120 ms after the stream started \(a card, 640x480\)\r\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  // The bare message reaches the event provider.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], u"connected to the Brindlemoss Cam app's pictures");
}

#ifndef _WIN32
// A link at the program's folder or at "logs" (a junction on Windows) would steer the line of an
// elevated host into the folder it leads to: nothing below LOCALAPPDATA is followed, and the
// line is not written anywhere.
TEST_F(TraceTest, NoLinkBelowLocalAppDataCarriesTheDailyFile) {
  for (const bool at_logs : {false, true}) {
    SCOPED_TRACE(at_logs ? "logs" : "program folder");
    qvcam::testing::TempFolder local, target;
    const auto program = local.path() / kProgramFolder;
    if (at_logs) {
      std::filesystem::create_directories(program);
      std::filesystem::create_directory_symlink(target.path(), program / "logs");
    } else {
      std::filesystem::create_directories(target.path() / "logs");
      std::filesystem::create_directory_symlink(target.path(), program);
    }
    load("", local.path().string());
    log("steered");
    const auto reached = at_logs ? target.path() : target.path() / "logs";
    EXPECT_TRUE(std::filesystem::is_empty(reached));
    EXPECT_TRUE(std::filesystem::is_symlink(at_logs ? program / "logs" : program));
    trace_unload();
  }
}
#endif

TEST_F(TraceTest, OverlongLocalAppDataSuppressesOnlyTheDailyFile) {
  std::string base = dir_.path().string() + std::string(1, std::filesystem::path::preferred_separator);
  std::string long_path = base + std::string(180 - base.size(), 'd');
  ASSERT_EQ(long_path.size(), 180u);
  std::filesystem::create_directories(long_path);
  load("", long_path);
  log("holding");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(long_path) / kProgramFolder));
  ASSERT_EQ(events_.size(), 1u);
  // One character less is accepted.
  std::string ok_path = long_path.substr(0, 179);
  std::filesystem::create_directories(ok_path);
  set_env("LOCALAPPDATA", ok_path);
  log("holding");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(ok_path) / kProgramFolder / "logs"));
}

TEST(TraceLines, DailyLineForm) {
  const LocalStamp t{2025, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(daily_file_name(t), "directshow-2025-03-04.log");
  EXPECT_EQ(daily_line(t, "Teams.exe", 4242, u"pictures from the app are flowing again"),
            "2025-03-04 05:06:07.008  [Teams.exe 4242, 64-bit] pictures from the app are flowing "
            "again\r\n");
  // A line too long for the buffer is cut but keeps its line end.
  auto long_line = daily_line(t, std::string(600, 'h'), 1, std::u16string(767, u'm'));
  ASSERT_TRUE(long_line);
  EXPECT_EQ(long_line->size(), 1023u);
  EXPECT_TRUE(long_line->ends_with("mm\r\n"));
}

#ifndef _WIN32
TEST(TraceLines, DailyFilesShareTheProgramsLogFolder) { EXPECT_STREQ(kProgramFolder, kAppIdentifier); }
#endif

}  // namespace
}  // namespace qvcam::camera

// The content scheme's handler on a real content folder: paths, code files, ranges and types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "content/root.h"
#include "content/scheme.h"
#include "content/served_lists.h"
#include "content/tests/fixtures.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "platform/tests/temp_folder.h"
#include "platform/webview/loopback_server.h"
#include "platform/webview/tests/range_answers.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kRun = "code", kX = "script", kModel = "model";

class Scheme : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("ProgramData", data_.path().string());
    set_log_folder(logs_.path());
    root_ = data_.path() / "Brindlemoss Cam" / "Content";
    put(".qvcontent", "r1");
    put("props/official/cat.png", "png bytes");
    put("props/a.JPG", "jpeg");
    put("props/.png", "dot");
    put("props/.party/hat.png", "hat");
    put("README", "readme");
    put("props/%zz.png", "zz");
    put("mediapipe/selfie_segmenter.tflite", kModel);
    put("mediapipe/logo.png", "logo");
    put("engines/run.js", kRun);
    put("x.js", kX);
    std::string thousand(1000, '\0');
    for (size_t i = 0; i < thousand.size(); ++i) thousand[i] = static_cast<char>('a' + i % 26);
    put("video/clip.mp4", thousand);
    // The lists below are set here, not read from a folder: no reading of an earlier test's
    // folder is looked at again.
    serve_no_lists(std::nullopt);
    set_served_code_files({{"engines/run.js", {testing::signed_bytes(kRun)}}, {"x.js", {testing::signed_bytes(kX)}}});
    set_listed_files({});
  }
  void TearDown() override {
    set_log_folder({});
    set_served_code_files({});
    set_listed_files({});
  }
  void put(const std::string& rel, const std::string& bytes) {
    ASSERT_TRUE(files::create_folders((root_ / rel).parent_path()));
    ASSERT_TRUE(files::write_file(root_ / rel, bytes));
  }
  webview::SchemeResponse get(const std::string& path, std::optional<std::string> range = std::nullopt) {
    webview::SchemeRequest r;
    r.method = "GET";
    r.path = path;
    if (range) r.headers["range"] = *range;
    return content_scheme_handler(r);
  }

  ::qvcam::testing::TempFolder data_, logs_;
  fs::path root_;
};

TEST_F(Scheme, PathsAndTypes) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  std::vector<Case> cases{
      {"/props/official/cat.png", 200, "image/png", "png bytes"},
      {"/props%2Fofficial/cat.png", 200, "image/png", "png bytes"},
      {"//props/official/cat.png", 200, "image/png", "png bytes"},
      // Empty and "." components inside the path name no folder: they are dropped.
      {"/props//official/cat.png", 200, "image/png", "png bytes"},
      {"/props/./official//./cat.png", 200, "image/png", "png bytes"},
      {"/props/official/cat.png/", 200, "image/png", "png bytes"},
      {"/props/a.JPG", 200, "image/jpeg", "jpeg"},
      {"/README", 200, "application/octet-stream", "readme"},
      {"/engines/run.js", 200, "text/javascript", "code"},
      {"/mediapipe/logo.png", 404, "", ""},  // a code file by its folder, not in the served list
      // A name may begin with "."; only a "." or ".." component is refused.
      {"/props/.png", 200, "application/octet-stream", "dot"},
      {"/props/.party/hat.png", 200, "image/png", "hat"},
      {"/props/./.party/hat.png", 200, "image/png", "hat"},
      {"/mediapipe//logo.png", 404, "", ""},
      {"/props/%2e/../README", 404, "", ""},
      {"/./README", 404, "", ""},
      {"/", 404, "", ""},
      {"/props/official", 404, "", ""},
      {"/props/../README", 404, "", ""},
      {"/props/%2e%2e/README", 404, "", ""},
      {"/x.js%00.png", 404, "", ""},
      {"/props\\official\\cat.png", 404, "", ""},
      {"/C:/README", 404, "", ""},
      {"/props/%zz.png", 200, "image/png", "zz"},  // not an escape: kept as written
      {"/missing.png", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.content_type, c.type);
    }
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "*");
    EXPECT_EQ(r.headers["Cross-Origin-Resource-Policy"], "cross-origin");
    EXPECT_EQ(r.headers["Cache-Control"], "no-cache");
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(r.headers["Accept-Ranges"], "bytes");
    EXPECT_TRUE(r.ranges_done);
  }
  EXPECT_EQ(content_mime_type("a.webm"), "video/webm");
  EXPECT_EQ(content_mime_type("a.MJS"), "text/javascript");
  EXPECT_EQ(content_mime_type(".png"), "application/octet-stream");
}

TEST_F(Scheme, CodeFilesOutsideTheServedListAreRefusedWithALine) {
  EXPECT_EQ(get("/mediapipe/selfie_segmenter.tflite").status, 404);
  EXPECT_THAT(
      testing::log_text(logs_.path()),
      HasSubstr("/mediapipe/selfie_segmenter.tflite not served: it does not match the signed picture list "
                "(Repair pictures fixes it)"));
  set_served_code_files({{"mediapipe/selfie_segmenter.tflite", {testing::signed_bytes(kModel)}}});
  EXPECT_EQ(get("/mediapipe/selfie_segmenter.tflite").body, "model");
}

TEST_F(Scheme, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    size_t length;
    std::string content_range;
  };
  std::vector<Case> cases{
      {"bytes=0-", 206, 1000, "bytes 0-999/1000"},
      {"bytes=500-600", 206, 101, "bytes 500-600/1000"},
      {"bytes=990-5000", 206, 10, "bytes 990-999/1000"},
      {"bytes=-10", 206, 10, "bytes 990-999/1000"},
      {"bytes=-", 206, 1000, "bytes 0-999/1000"},
      {"bytes=0-1,5-6", 206, 1000, "bytes 0-999/1000"},
      {"bytes=1000-", 200, 1000, ""},
      {"bytes=600-500", 200, 1000, ""},
      {"Bytes=0-1", 200, 1000, ""},
      {"items=0-1", 200, 1000, ""},
      {"bytes=0-1\x01", 200, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = get("/video/clip.mp4", c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.size(), c.length);
    EXPECT_EQ(r.content_type, "video/mp4");
    auto cr = r.headers.find("Content-Range");
    EXPECT_EQ(cr == r.headers.end() ? "" : cr->second, c.content_range);
  }
  EXPECT_EQ(get("/video/clip.mp4", "bytes=500-502").body, get("/video/clip.mp4").body.substr(500, 3));
}

// Another account may leave a file of any length where no list names one: it is not read
// whole, a small part of it still is, and the program goes on serving.
TEST_F(Scheme, AHugeUnlistedFileIsNotFoundNotRead) {
  put("video/huge.mp4", "");
  fs::resize_file(root_ / "video/huge.mp4", uint64_t{8} << 40);  // sparse: nothing is written
  EXPECT_EQ(get("/video/huge.mp4").status, 404);
  EXPECT_EQ(get("/video/huge.mp4", "bytes=0-").status, 404);
  auto part = get("/video/huge.mp4", "bytes=0-9");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string(10, '\0'));
  EXPECT_EQ(get("/props/official/cat.png").body, "png bytes");
}

// The one range reader through the real server: a list of ranges is served from its first
// range on, and nothing satisfiable answers the whole file.
TEST_F(Scheme, EveryRangeAnswersHeadersThatMatchItsBytes) {
  webview::QueueLoop loop;
  webview::Host host(loop, {});
  std::thread loop_thread([&] { loop.run(); });
  host.register_scheme("qvcontent", webview::SchemeRuns::own_thread, content_scheme_handler);
  ::qvcam::testing::TempFolder pages;
  const auto key = webview::new_invoke_key();
  webview::LoopbackServer server(host, webview::PageStore::folder(pages.path()), key, "/index.html");
  auto port = server.start();
  ASSERT_TRUE(port);
  webview::testing::check_range_table(
      *port, "qvcontent.localhost:" + std::to_string(*port), key, /*serves_ranges=*/true,
      [](uint64_t size) { return "/video/r" + std::to_string(size) + ".mp4"; },
      [&](const std::string& place, const std::string& bytes) { put(place, bytes); });
  server.stop();
  loop.quit();
  loop_thread.join();
}

// A picture swapped for a pipe after its metadata was read would hold the request's thread for
// ever on opening it: the one open waits on nothing and finds no regular file.
TEST_F(Scheme, AFileSwappedForAPipeAfterItsLookIsNotFound) {
  for (std::optional<std::string> range : {std::optional<std::string>(), std::optional<std::string>("bytes=0-9")}) {
    SCOPED_TRACE(range.value_or("whole"));
    put("video/clip.mp4", "a clip");
    bool swapped = false;
    files::ScopedFaults swap([&](files::Op op, const fs::path& p) -> std::optional<int> {
      if (!swapped && op != files::Op::metadata && p == root_ / "video/clip.mp4") {
        swapped = true;
        fs::remove(p);
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
      }
      return std::nullopt;
    });
    auto r = get("/video/clip.mp4", range);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    fs::remove(root_ / "video/clip.mp4");
  }
}

// The folder is shared by every account. Another account's link, at a folder or at a file, is
// never followed: whatever it leads to is not served, picture or code.
TEST_F(Scheme, NothingIsServedThroughALink) {
  ::qvcam::testing::TempFolder theirs;
  ASSERT_TRUE(files::write_file(theirs.path() / "cat.png", "their picture"));
  ASSERT_TRUE(files::write_file(theirs.path() / "run.js", kRun));  // the signed bytes, even
  fs::remove_all(root_ / "props/official");
  fs::create_directory_symlink(theirs.path(), root_ / "props/official");
  fs::remove_all(root_ / "engines");
  fs::create_directory_symlink(theirs.path(), root_ / "engines");
  fs::remove(root_ / "x.js");
  fs::create_symlink(theirs.path() / "run.js", root_ / "x.js");
  for (const char* path : {"/props/official/cat.png", "/engines/run.js", "/x.js"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path).status, 404);
    EXPECT_EQ(get(path, "bytes=0-1").status, 404);
  }
  // Nor a link on the way to the folder, put in the program-data folder every account writes into.
  EXPECT_EQ(get("/props/a.JPG").status, 200);
  fs::permissions(data_.path(), static_cast<fs::perms>(01777));
  fs::rename(data_.path() / "Brindlemoss Cam", theirs.path() / "Brindlemoss Cam");
  fs::create_directory_symlink(theirs.path() / "Brindlemoss Cam", data_.path() / "Brindlemoss Cam");
  for (const char* path : {"/props/a.JPG", "/README", "/x.js"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path).status, 404);
    EXPECT_EQ(get(path, "bytes=0-1").status, 404);
  }
}

// A code file's bytes are held to their signed digest when served, read once: a file changed
// after the start-up check is not served, with the line that says so.
TEST_F(Scheme, ACodeFileIsServedOnlyWithTheBytesOfItsCheck) {
  EXPECT_EQ(get("/x.js").body, kX);
  auto part = get("/x.js", "bytes=1-2");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kX.substr(1, 2));
  put("x.js", "alert(1)");
  for (std::optional<std::string> range : {std::optional<std::string>(), std::optional<std::string>("bytes=0-1")}) {
    auto r = get("/x.js", range);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_THAT(testing::log_text(logs_.path()),
              HasSubstr("/x.js not served: it does not match the signed picture list (Repair pictures fixes it)"));
}

// Every account writes into the folder: a listed picture is served only with its signed bytes,
// whoever wrote them, and one that differs answers as a missing file with the line that says so.
// Its digest is kept while the file stays as it was, so a seeking video is not read whole at every
// range it asks for.
TEST_F(Scheme, AListedFileIsServedOnlyWithItsSignedBytes) {
  const std::string clip = get("/video/clip.mp4").body;
  set_listed_files({{"props/official/cat.png", {testing::signed_bytes("png bytes")}},
                    {"video/clip.mp4", {testing::signed_bytes(clip)}},
                    {"props/a.JPG", {testing::signed_bytes("signed jpeg")}}});
  EXPECT_EQ(get("/props/official/cat.png").body, "png bytes");
  EXPECT_EQ(get("/props//official/cat.png").body, "png bytes");
  EXPECT_EQ(get("/README").body, "readme");  // not listed: nothing to hold it to
  for (std::optional<std::string> range : {std::optional<std::string>(), std::optional<std::string>("bytes=0-1")}) {
    auto r = get("/props/a.JPG", range);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_THAT(testing::log_text(logs_.path()),
              HasSubstr("/props/a.JPG not served: it does not match the signed picture list (Repair pictures "
                        "fixes it)"));
  // Hashed once: a later range reads only its own bytes.
  size_t reads = 0;
  auto count = [&](files::Op op, const fs::path& p) -> std::optional<int> {
    if (op == files::Op::read && p == root_ / "video/clip.mp4") ++reads;
    return std::nullopt;
  };
  {
    files::ScopedFaults counting(count);
    EXPECT_EQ(get("/video/clip.mp4", "bytes=10-19").body, clip.substr(10, 10));
    const size_t first = reads;
    reads = 0;
    EXPECT_EQ(get("/video/clip.mp4", "bytes=500-509").body, clip.substr(500, 10));
    EXPECT_EQ(reads, 1u);
    EXPECT_GT(first, reads);
  }
  // Written over in place with other bytes of the same length: its identity changed, so it is
  // hashed again and refused.
  {
    std::string other = clip;
    other[0] = other[0] == 'x' ? 'y' : 'x';
    std::ofstream(root_ / "video/clip.mp4", std::ios::binary | std::ios::in) << other;
    fs::last_write_time(root_ / "video/clip.mp4", fs::last_write_time(root_ / "video/clip.mp4") - std::chrono::hours(1));
  }
  EXPECT_EQ(get("/video/clip.mp4", "bytes=500-509").status, 404);
}

TEST_F(Scheme, NothingIsServedWithoutTheMarker) {
  fs::remove(root_ / ".qvcontent");
  EXPECT_EQ(get("/props/official/cat.png").status, 404);
}

}  // namespace
}  // namespace qvcam::content

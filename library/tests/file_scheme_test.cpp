/*
 * Tests file_scheme_handler, which answers requests for library files by path, both called
 * directly and through the real loopback server. The FileScheme fixture builds a bare GET request
 * and hands it straight to the handler, so its tests see the raw response: status, content type,
 * headers and an optional file to send. FileSchemeServer registers the same handler for the
 * "qvfile" scheme on a Host whose loop runs on its own thread and fetches over HTTP, so its tests
 * also see what the server adds (origin headers, Accept-Ranges, its own file open). Files are
 * written under the library root with put from LibraryTest, and faults are injected per file
 * operation with files::ScopedFaults.
 */
#include "library/file_scheme.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <tuple>
#include <thread>

#include "library/tests/library_fixture.h"
#include "platform/webview/loopback_server.h"
#include "platform/webview/tests/range_answers.h"

namespace qvcam::library {
namespace {

using namespace std::chrono_literals;
using testing::LibraryTest;

class FileScheme : public LibraryTest {
 protected:
  // The path goes in still percent-encoded, so the handler does its own decoding: both the "%20"
  // and the literal-space forms below reach the same file.
  webview::SchemeResponse get(const std::string& p) {
    webview::SchemeRequest r;
    r.method = "GET";
    r.path = p;
    return file_scheme_handler(r);
  }
};

TEST_F(FileScheme, ContentTypeFollowsTheExtension) {
  put("Props/My face filters/fox.png");
  put("Backgrounds/SKY.JPG");
  put("Props/x/readme.txt");
  put("Props/x/fox.mask.json");
  put("Props/x/noext");
  put("Recordings/r.webm");
  put("Recordings/r.MP4");
  put("Props/x/i.svg");
  // The extension is matched without regard to case (SKY.JPG, r.MP4), only the last extension
  // counts (fox.mask.json), and text, JSON and extensionless files all fall to
  // application/octet-stream.
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/Props/My%20face%20filters/fox.png", "image/png"},
      {"/Props/My face filters/fox.png", "image/png"},
      {"/Backgrounds/SKY.JPG", "image/jpeg"},
      {"/Props/x/readme.txt", "application/octet-stream"},
      {"/Props/x/fox.mask.json", "application/octet-stream"},
      {"/Props/x/noext", "application/octet-stream"},
      {"/Recordings/r.webm", "video/webm"},
      {"/Recordings/r.MP4", "video/mp4"},
      {"/Props/x/i.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    ASSERT_TRUE(r.file.has_value()) << c.path;
    EXPECT_EQ(r.headers["Cache-Control"], "no-cache");
    // The handler itself adds no CORS header; the server adds Access-Control-Allow-Origin for the
    // page's own origin, as the server tests check.
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u)
        << "the framework's own-origin rule answers";
  }
}

TEST_F(FileScheme, RefusedMissingAndFolderPathsAreEmpty404s) {
  put("Props/secret.png");
  put("Props/CON.png");
  put("Props/x./a.png");
  put("outside.png");
  // The file is moved out of the library root into the temp folder, so the escaping paths below
  // name a file that really exists and a 404 proves refusal rather than absence.
  std::filesystem::rename(root() / "outside.png", temp_.path() / "outside.png");
  // Encoded dot-dots, drive letters, encoded slashes and backslashes, an embedded NUL, the
  // reserved name CON, a folder ending in a dot, folders, the empty path, and a path running
  // through a file: refused paths must look exactly like missing ones, with an empty body and no
  // file.
  for (const char* p : {"/Props/%2E%2E/secret.png", "/Props/%2e%2e/%2e%2e/outside.png", "/C:/Windows/win.ini",
                        "/C%3A/Windows/win.ini", "/Props%2F..%2F..%2Foutside.png",
                        "/Props%5C..%5C..%5Coutside.png", "/Props/secret.png%00.txt", "/Props/CON.png",
                        "/Props/x./a.png", "/Props", "/", "", "/Props/none.png", "/..%2Foutside.png",
                        "/Props/none/a.png", "/Props/secret.png/a.png"}) {
    auto r = get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_TRUE(r.body.empty()) << p;
    EXPECT_FALSE(r.file.has_value()) << p;
  }
}

// A file that is there but cannot be read is never answered as missing: a face filter opened
// without its record would be saved again without its blinks. A pipe stands for a file held by
// another program; the rest are injected, as root reads past any permission.
TEST_F(FileScheme, AFileThereButUnreadableIsA403SayingWhyNeverA404) {
  put("Props/A/cat.png", "PNG");
  // A named pipe exists in the folder but is not a plain file; its case injects no fault, so the
  // pipe alone must cause the refusal.
  ASSERT_EQ(::mkfifo((root() / "Props" / "A" / "pipe.mask.json").c_str(), 0600), 0);
  struct Case {
    const char* path;
    files::Op op;
    int error;
    int status;
    const char* words;
  } cases[] = {
      {"/Props/A/pipe.mask.json", files::Op::lock, 0, 403, "it is not a plain file"},
      {"/Props/A/cat.png", files::Op::read, EACCES, 403, "access to it is denied"},
      {"/Props/A/cat.png", files::Op::open, EBUSY, 403, "another program is using it"},
      {"/Props/A/cat.png", files::Op::open, EIO, 403, "the drive could not read it"},
      {"/Props/A/cat.png", files::Op::open, ENOENT, 404, ""},
      {"/Props/A/cat.png", files::Op::read, ENOTDIR, 404, ""},
  };
  // ENOENT and ENOTDIR mean the file is gone and give an empty 404; every other failure gives a
  // 403 whose body is the reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.error));
    // The hook is consulted at each file operation while faults lives; returning an errno makes
    // that operation fail with it, nullopt lets it run.
    files::ScopedFaults faults([&](files::Op op, const files::path&) -> std::optional<int> {
      if (c.error != 0 && op == c.op) return c.error;
      return std::nullopt;
    });
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.words);
    EXPECT_FALSE(r.file.has_value());
    // Only a 403 carries a body, so only it names a text type.
    EXPECT_EQ(r.content_type, c.status == 403 ? "text/plain; charset=utf-8" : "");
    EXPECT_EQ(r.headers["Cache-Control"], "no-cache");
    // Only a file another program holds a moment is worth asking for again.
    EXPECT_EQ(r.headers.count("Retry-After"), c.error == EBUSY ? 1u : 0u);
  }
}

// Through the real loopback server: sent whole, seen only by our own origin.
class FileSchemeServer : public FileScheme {
 protected:
  // The loop thread starts before the scheme is registered and the server started; loop_ is
  // declared before host_, so it exists when host_ is built from it here. start() yields the port,
  // dereferenced without a check.
  FileSchemeServer() : host_(loop_, {}) {
    loop_thread_ = std::thread([this] { loop_.run(); });
    host_.register_scheme("qvfile", webview::SchemeRuns::own_thread, file_scheme_handler);
    server_ = std::make_unique<webview::LoopbackServer>(host_, webview::PageStore::folder(temp_.path()), key_,
                                                        "/index.html");
    port_ = *server_->start();
  }
  // Teardown runs in reverse: the server stops before the loop quits, and the thread is joined
  // last so no handler outlives the fixture.
  ~FileSchemeServer() override {
    server_->stop();
    loop_.quit();
    loop_thread_.join();
  }
  // The Host header "qvfile.localhost:port" picks the scheme and the invoke key header carries
  // key_; emplace adds to the caller's headers without dropping any.
  httplib::Result fetch(const std::string& p, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10s);
    headers.emplace("Host", "qvfile.localhost:" + std::to_string(port_));
    headers.emplace(webview::kInvokeKeyHeader, key_);
    return c.Get(p, headers);
  }
  // The page's own origin; the server's CORS answers are compared against it.
  std::string own() const { return "http://localhost:" + std::to_string(port_); }

  // Declared first so it holds the key before the constructor passes it to the server.
  std::string key_ = webview::new_invoke_key();
  webview::QueueLoop loop_;
  webview::Host host_;
  std::thread loop_thread_;
  std::unique_ptr<webview::LoopbackServer> server_;
  int port_ = 0;
};

TEST_F(FileSchemeServer, EveryFileGoesOutWholeWhateverRangeItIsAskedFor) {
  std::string video;
  for (int i = 0; i < 300000; ++i) video.push_back(static_cast<char>(i * 7));
  put("Recordings/r.mp4", video);
  // The query string plays no part in finding the file.
  auto whole = fetch("/Recordings/r.mp4?t=5", {{"Origin", own()}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, video);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->get_header_value("Access-Control-Allow-Origin"), own());
  // The server announces that it takes no ranges at all.
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "none");
  // A middle range, a suffix range and one starting exactly at the 300000-byte end: each still
  // gets 200 with the whole body and no Content-Range.
  for (const char* range : {"bytes=1000-1999", "bytes=-10", "bytes=300000-"}) {
    SCOPED_TRACE(range);
    auto got = fetch("/Recordings/r.mp4", {{"Origin", own()}, {"Range", range}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, video);
    EXPECT_FALSE(got->has_header("Content-Range"));
  }
  // Even with no Origin header, an escaping path is an empty 404.
  auto escaped = fetch("/Props/%2E%2E/%2E%2E/x.png");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->status, 404);
  EXPECT_TRUE(escaped->body.empty());
}

// Through the real server, for GET and HEAD: the not-found answer is empty and names no type, and
// no answer offers byte ranges (files go out whole).
TEST_F(FileSchemeServer, NotFoundNamesNoTypeAndNoAnswerOffersRanges) {
  put("Props/A/cat.png", "PNG");
  const std::pair<const char*, int> cases[] = {
      {"/Props/A/cat.png", 200}, {"/Props/none.png", 404}, {"/Props/%2E%2E/x.png", 404}, {"/Props", 404}};
  // Every case asks for bytes 0-1 with both GET and HEAD, so the single Accept-Ranges checked
  // below must come from one place and not be doubled.
  for (const bool head : {false, true}) {
    for (const auto& [path, status] : cases) {
      SCOPED_TRACE(std::string(head ? "HEAD " : "GET ") + path);
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(10s);
      httplib::Headers h{{"Host", "qvfile.localhost:" + std::to_string(port_)}, {webview::kInvokeKeyHeader, key_},
                         {"Origin", own()}, {"Range", "bytes=0-1"}};
      auto got = head ? c.Head(path, h) : c.Get(path, h);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, status);
      EXPECT_EQ(got->get_header_value("Accept-Ranges"), "none");
      EXPECT_EQ(got->get_header_value_count("Accept-Ranges"), 1u);
      EXPECT_EQ(got->get_header_value("Cache-Control"), "no-cache");
      if (status == 404) {
        EXPECT_FALSE(got->has_header("Content-Type"));
        EXPECT_TRUE(got->body.empty());
      } else {
        EXPECT_EQ(got->get_header_value("Content-Type"), "image/png");
      }
    }
  }
}

// Over a raw socket to the real server: every answer's headers match the bytes sent.
TEST_F(FileSchemeServer, EveryRangeAnswersHeadersThatMatchItsBytes) {
  // The shared range table is told this scheme does not serve ranges; each size becomes a
  // Recordings file name and is written through put.
  webview::testing::check_range_table(
      port_, "qvfile.localhost:" + std::to_string(port_), key_, /*serves_ranges=*/false,
      [](uint64_t size) { return "/Recordings/r" + std::to_string(size) + ".mp4"; },
      [&](const std::string& place, const std::string& bytes) { put(place, bytes); });
}

// The address is decoded once: "%2541" names the file "a%41.png", never "aA.png".
TEST_F(FileSchemeServer, ANameHoldingAPercentSignIsServedAsWritten) {
  put("Props/A/a%41.png", "percent");
  // Both names exist, so decoding twice would serve "letter" instead of "percent".
  put("Props/A/aA.png", "letter");
  auto got = fetch("/Props/A/a%2541.png", {{"Origin", own()}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "percent");
}

// Through the server: the reason reaches the page as text; a file that turned unreadable between
// the handler's look and the server's own open says so too, one that went is missing.
TEST_F(FileSchemeServer, AnUnreadableFileReachesThePageAsA403WithItsReason) {
  put("Props/A/cat.png", "PNG");
  ASSERT_EQ(::mkfifo((root() / "Props" / "A" / "pipe.mask.json").c_str(), 0600), 0);
  auto pipe = fetch("/Props/A/pipe.mask.json", {{"Origin", own()}});
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->status, 403);
  EXPECT_EQ(pipe->body, "it is not a plain file");
  EXPECT_EQ(pipe->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(pipe->get_header_value("Access-Control-Allow-Origin"), own());
  EXPECT_FALSE(pipe->has_header("Retry-After"));
  // The page reads whether its fault passes.
  EXPECT_NE(pipe->get_header_value("Access-Control-Expose-Headers").find("Retry-After"), std::string::npos);
  for (const auto& [error, status, words] :
       {std::tuple{EACCES, 403, "access to it is denied"}, std::tuple{EBUSY, 403, "another program is using it"},
        std::tuple{ENOENT, 404, ""}}) {
    SCOPED_TRACE(error);
    // Atomic because the handler and the server run off the test thread; the first open (count 0)
    // is the handler's look, the second (count 1) the server's own.
    std::atomic<int> opens{0};
    files::ScopedFaults faults([&](files::Op op, const files::path&) -> std::optional<int> {
      if (op == files::Op::open && opens++ == 1) return error;  // the server's own open
      return std::nullopt;
    });
    auto got = fetch("/Props/A/cat.png", {{"Origin", own()}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->body, words);
    EXPECT_EQ(got->has_header("Retry-After"), error == EBUSY);
  }
}

// A foreign origin gets a 403 with no allow-origin header, and never the file's bytes.
TEST_F(FileSchemeServer, AnotherOriginCannotReadTheLibrary) {
  put("Props/A/cat.png", "PNG");
  auto other = fetch("/Props/A/cat.png", {{"Origin", "https://example.com"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
  EXPECT_NE(other->body, "PNG");
  EXPECT_TRUE(other->get_header_value("Access-Control-Allow-Origin").empty());
}

}  // namespace
}  // namespace qvcam::library

#include "platform/webview/loopback_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "platform/tests/temp_folder.h"
#include "platform/text.h"
#include "platform/webview/command.h"

namespace qvcam::webview {
namespace {

using namespace std::chrono_literals;

Result<Json> greet(const std::string& name) {
  if (name.empty()) return Error{"Type a name first."};
  return Json("hello " + name);
}
Result<Json> size_of(const std::string& bytes, std::optional<std::string> tag) {
  return Json{{"size", bytes.size()}, {"tag", tag.value_or("")}};
}
// A header's bytes as the handler sees them, or null when it did not come.
Json tag_bytes(const std::optional<std::string>& tag) {
  if (!tag) return nullptr;
  Json bytes = Json::array();
  for (unsigned char c : *tag) bytes.push_back(c);
  return bytes;
}

constexpr size_t kSchemeBound = 64 * 1024;
constexpr size_t kCommandBound = 64 * 1024;

// This process's resident memory, from the system's own count.
uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A connection of our own to the server, for what a library client does not send: a body pushed
// while the answer is read, header lines as they stand, a head that never ends.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Whether `answer` holds a whole answer: its head and the body its Content-Length gives.
  static bool whole(const std::string& answer) {
    auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto head = ascii_lower(answer.substr(0, end));
    auto at = head.find("\r\ncontent-length:");
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    return answer.size() >= end + 4 + length;
  }

  // Reads until a whole answer has come or the connection ends.
  std::string answer() {
    std::string got;
    char chunk[4096];
    while (!whole(got)) {
      auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }

  struct Pushed {
    std::string answer;
    uint64_t sent = 0;    // body bytes the server's side took
    bool cut_off = false;  // the server stopped taking them
  };
  // Sends `unit` again and again, up to `total` bytes, for as long as the server takes them (its
  // answer and the end of its side do not stop this), and reads its answer meanwhile. Ends once
  // no more can be sent, or nothing happens for ten seconds.
  Pushed push(uint64_t total, const std::string& unit = "x") {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += unit;
    Pushed out;
    bool sending = true;
    bool reading = true;
    while (sending && out.sent < total) {
      pollfd p{fd_, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      if (reading && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        char got[4096];
        auto n = ::recv(fd_, got, sizeof got, 0);
        if (n > 0) out.answer.append(got, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN) reading = false;
      }
      if (p.revents & (POLLOUT | POLLERR | POLLHUP)) {
        auto n = ::send(fd_, chunk.data(), std::min<uint64_t>(chunk.size(), total - out.sent), MSG_NOSIGNAL);
        if (n > 0) {
          out.sent += static_cast<uint64_t>(n);
        } else if (errno != EAGAIN) {
          out.cut_off = true;
          sending = false;
        }
      }
    }
    // What is left of the answer.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    if (reading && !whole(out.answer)) out.answer += answer();
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A real server on loopback with one page, two commands and a scheme, reached over real HTTP.
class LoopbackServerTest : public ::testing::Test {
 protected:
  LoopbackServerTest()
      : host_(loop_, {command("greet", Runs::sync, greet, arg<std::string>("name")),
                      bounded(raw_command("size_of", Runs::blocking, size_of, body(), header("x-tag")), kCommandBound),
                      raw_command("tag_bytes", Runs::sync, tag_bytes, header("x-tag"))}) {
    loop_thread_ = std::thread([this] { loop_.run(); });
    std::ofstream(pages_ / "index.html") << "<h1>main</h1>";
    std::filesystem::create_directories(pages_ / "draw");
    std::filesystem::create_directories(pages_ / "assets");
    std::ofstream(pages_ / "draw" / "draw.html") << "<script src=\"/assets/draw.js\"></script>";
    std::ofstream(pages_ / "assets" / "draw.js") << "// draws";
    std::ofstream(media_ / "clip.bin") << "0123456789";
    host_.register_scheme("qvfile", SchemeRuns::own_thread, [this](const SchemeRequest& r) {
      ++served_;
      SchemeResponse out;
      if (r.headers.count(kInvokeKeyHeader)) out.body = "the key reached the handler";
      else if (r.path == "/clip") out.file = (media_ / "clip.bin").string();
      else if (r.path == "/pipe") out.file = (media_ / "pipe.bin").string();
      else if (r.path == "/missing") out = {404, "", {}, "", std::nullopt, true};
      else if (r.path == "/echo") out.body = r.method + ":" + r.body;
      else out.body = "method " + r.method + " query " + r.query;
      return out;
    }, SchemeCors{}, kSchemeBound);
    // A handler that reads Range by a rule of its own and says "*" for every origin. It takes no
    // body.
    host_.register_scheme("qvown", SchemeRuns::own_thread, [](const SchemeRequest& r) {
      SchemeResponse out;
      out.ranges_done = true;
      out.headers["Access-Control-Allow-Origin"] = "*";
      out.headers["Accept-Ranges"] = "bytes";
      out.headers["Qvcam-Body"] = std::to_string(r.body.size());
      out.headers["Qvcam-Own"] = "yes";
      out.headers["Access-Control-Expose-Headers"] = "Qvcam-Own";
      auto range = r.headers.find("range");
      if (range != r.headers.end() && range->second == "bytes=5-") {
        out.status = 206;
        out.headers["Content-Range"] = "bytes 5-6/10";
        out.body = "56";
      } else {
        out.body = "0123456789";
      }
      return out;
    });
    host_.add_window({"main", "app", "/index.html", "window.__QVCAM_ENV = {};"});
    server_ = std::make_unique<LoopbackServer>(host_, PageStore::folder(pages_.path()), key_, "/index.html");
    server_->allow_service("https://service.example/");
    port_ = *server_->start();
  }
  ~LoopbackServerTest() override {
    server_->stop();
    loop_.quit();
    loop_thread_.join();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10s);
    return c;
  }
  std::string host(const std::string& sub) const {
    return (sub.empty() ? "" : sub + ".") + "localhost:" + std::to_string(port_);
  }
  // A scheme request as our windows send it: to the scheme's name, with the run's key.
  httplib::Headers scheme(const std::string& sub, httplib::Headers h = {}) const {
    h.emplace("Host", host(sub));
    h.emplace(kInvokeKeyHeader, key_);
    return h;
  }

  testing::TempFolder pages_, media_;
  QueueLoop loop_;
  Host host_;
  std::thread loop_thread_;
  std::string key_ = new_invoke_key();
  std::unique_ptr<LoopbackServer> server_;
  int port_ = 0;
  std::atomic<int> served_{0};
};

TEST_F(LoopbackServerTest, OnlyOurOwnPagesGetIn) {
  const std::string ours = "http://localhost:" + std::to_string(port_);
  struct Case {
    std::string what;
    std::string host;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  auto key = [&](httplib::Headers h = {}) {
    h.emplace(kInvokeKeyHeader, key_);
    return h;
  };
  const Case cases[] = {
      {"page", host(""), "GET", "/", {}, 200},
      {"page with a foreign Host", "evil.example:" + std::to_string(port_), "GET", "/", {}, 421},
      {"page with our name on another port", "localhost:1", "GET", "/", {}, 421},
      {"page by IP address", "127.0.0.1:" + std::to_string(port_), "GET", "/", {}, 421},
      {"scheme with an unknown name", host("qvother"), "GET", "/", {}, 421},
      {"command", host("ipc"), "POST", "/greet", key({{"Origin", ours}}), 200},
      {"command with a foreign Host", "evil.example", "POST", "/greet", key(), 421},
      {"command without the key", host("ipc"), "POST", "/greet", {{"Origin", ours}}, 403},
      {"command with a wrong key", host("ipc"), "POST", "/greet", {{kInvokeKeyHeader, key_ + "0"}}, 403},
      {"command with an empty key", host("ipc"), "POST", "/greet", {{kInvokeKeyHeader, ""}}, 403},
      {"command from another site", host("ipc"), "POST", "/greet", key({{"Origin", "https://evil.example"}}), 403},
      {"command from another loopback port", host("ipc"), "POST", "/greet",
       key({{"Origin", "http://localhost:8080"}}), 403},
      {"command from an opaque origin", host("ipc"), "POST", "/greet", key({{"Origin", "null"}}), 403},
      {"command marked cross-site", host("ipc"), "POST", "/greet", key({{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"command marked same-site", host("ipc"), "POST", "/greet", key({{"Sec-Fetch-Site", "same-site"}}), 403},
      // Each *.localhost name is a site of its own to the browser: our pages' calls are cross-site.
      {"command from our page", host("ipc"), "POST", "/greet",
       key({{"Origin", ours}, {"Sec-Fetch-Site", "cross-site"}}), 200},
      {"scheme picture for another site", host("qvfile"), "GET", "/x", key({{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"scheme picture for another site on loopback", host("qvfile"), "GET", "/x",
       key({{"Sec-Fetch-Site", "same-site"}, {"Referer", "http://localhost:8080/"}}), 403},
      {"scheme picture for a site named like ours", host("qvfile"), "GET", "/x",
       key({{"Sec-Fetch-Site", "cross-site"}, {"Referer", ours + ".evil.example/"}}), 403},
      {"scheme picture for our page", host("qvfile"), "GET", "/x",
       key({{"Sec-Fetch-Site", "cross-site"}, {"Referer", ours + "/camera/index.html"}}), 200},
      {"page navigated to from another site", host(""), "GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"events without the key", host("ipc"), "GET", "/events?window=main", {}, 403},
      {"environment without the key", host("ipc"), "GET", "/env?window=main", {}, 403},
      {"environment with the key", host("ipc"), "GET", "/env?window=main", key(), 200},
      {"emit without the key", host("ipc"), "POST", "/emit", {}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto headers = c.headers;
    headers.emplace("Host", c.host);
    auto cl = client();
    auto res = c.method == "GET" ? cl.Get(c.path.c_str(), headers)
                                 : cl.Post(c.path.c_str(), headers, R"({"name":"Ada"})", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
  }
}

// Every scheme reads or takes in the teacher's things: nothing of a handler runs for a request
// without this run's key, whatever its method, path or origin; a pre-flight needs none.
TEST_F(LoopbackServerTest, EverySchemeRequestNeedsTheRunsKey) {
  const std::string ours = "http://localhost:" + std::to_string(port_);
  struct Case {
    std::string what;
    std::string method;
    httplib::Headers headers;  // besides Host
    int status;
  };
  const std::vector<Case> cases = {
      {"with the key", "GET", {{kInvokeKeyHeader, key_}}, 200},
      {"with the key from our page", "POST", {{kInvokeKeyHeader, key_}, {"Origin", ours}}, 200},
      {"without the key", "GET", {}, 403},
      {"posting without the key", "POST", {{"Origin", ours}}, 403},
      {"with the key in the address only", "GET", {}, 403},
      {"with a wrong key", "GET", {{kInvokeKeyHeader, key_.substr(1) + "0"}}, 403},
      {"with an empty key", "GET", {{kInvokeKeyHeader, ""}}, 403},
      {"a range without the key", "GET", {{"Range", "bytes=9-3"}}, 403},
      {"pre-flight from our page", "OPTIONS",
       {{"Origin", ours}, {"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Headers", "qvcam-invoke-key"}},
       204},
  };
  for (const std::string sub : {"qvfile", "qvown"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(sub + ": " + c.what);
      auto headers = c.headers;
      headers.emplace("Host", host(sub));
      auto path = c.what.find("address") != std::string::npos ? "/clip?key=" + key_ : std::string("/clip");
      int before = served_;
      auto cl = client();
      auto res = c.method == "GET"      ? cl.Get(path.c_str(), headers)
                 : c.method == "POST"   ? cl.Post(path.c_str(), headers, "x", "application/octet-stream")
                                        : cl.Options(path.c_str(), headers);
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, c.status) << res->body;
      if (c.status == 403) {
        EXPECT_EQ(res->body, "invoke key missing or wrong");
        EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("text/plain"));
      }
      if (c.method == "OPTIONS") {
        EXPECT_TRUE(res->body.empty());
      }
      if (sub == "qvfile") {
        EXPECT_EQ(served_ - before, c.status == 200 ? 1 : 0);
      }
      if (sub == "qvfile" && c.status == 200) {
        // The key is the wire's, never a handler's.
        EXPECT_NE(res->body, "the key reached the handler");
      }
    }
  }
}

// A handler's answer goes out as it made it: without a type when it named none, and not said to
// serve ranges when it serves them itself.
TEST_F(LoopbackServerTest, AnAnswerWithoutATypeGoesOutWithoutOne) {
  auto res = client().Get("/missing", scheme("qvfile"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_TRUE(res->body.empty());
  EXPECT_FALSE(res->has_header("Content-Type"));
  EXPECT_FALSE(res->has_header("Accept-Ranges"));
}

TEST_F(LoopbackServerTest, PagesMayShowOnlyTheServicesPreviewsAndCallIt) {
  auto res = client().Get("/", {{"Host", host("")}});
  ASSERT_TRUE(res);
  auto policy = res->get_header_value("Content-Security-Policy");
  auto directive = [&](const std::string& name) {
    auto at = policy.find(name + " ");
    if (at == std::string::npos) return std::string();
    auto end = policy.find(';', at);
    return policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  auto origin = [&](const std::string& sub) { return "http://" + host(sub); };
  EXPECT_EQ(directive("img-src"), "img-src 'self' data: blob: " + origin("qvfile") + " " + origin("qvcontent") +
                                      " https://service.example/b/");
  EXPECT_NE(directive("connect-src").find(" https://service.example "), std::string::npos) << policy;
  EXPECT_NE(directive("connect-src").find(" " + origin("ipc")), std::string::npos) << policy;
  EXPECT_EQ(directive("media-src"), "media-src 'self' blob: mediastream: " + origin("qvfile") + " " + origin("qvcontent"));
  EXPECT_EQ(directive("style-src-attr"), "style-src-attr 'unsafe-inline'");
}

// The drawing page is another site to the browser, so our pages' drawings run in a process of
// its own: served without the key (a frame's first load carries none in a test browser), its page
// and scripts only, framed by our pages alone, and our pages may frame it and nothing else.
TEST_F(LoopbackServerTest, TheDrawingPageServesItsPageAndScriptsToOurPagesOnly) {
  auto ours = "http://" + host("");
  auto draw = [&](const std::string& path, httplib::Headers h = {}) {
    h.emplace("Host", host("draw"));
    return client().Get(path, h);
  };
  auto page = draw("/draw/draw.html", {{"Sec-Fetch-Site", "same-site"}, {"Referer", ours + "/"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; img-src blob:; frame-ancestors " + ours);
  auto script = draw("/assets/draw.js", {{"Origin", "http://" + host("draw")}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  for (const auto& path : {"/index.html", "/", "/draw/../index.html", "/assets/../index.html", "/events"}) {
    auto other = draw(path);
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->status, 404) << path;
  }
  // Framed from another site's page, it is refused before it is served.
  auto stranger = draw("/draw/draw.html", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://example.com/"}});
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403);
  auto pages = client().Get("/", {{"Host", host("")}});
  ASSERT_TRUE(pages);
  auto policy = pages->get_header_value("Content-Security-Policy");
  EXPECT_TRUE(policy.ends_with("; frame-src http://" + host("draw"))) << policy;
}

TEST_F(LoopbackServerTest, CorsAnswersOurOriginsOnlyAndNeverAStar) {
  const std::string ours = "http://localhost:" + std::to_string(port_);
  auto cl = client();
  httplib::Headers preflight{{"Host", host("ipc")},
                             {"Origin", ours},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "qvcam-invoke-key,content-type"}};
  auto res = cl.Options("/greet", preflight);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), ours);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "qvcam-invoke-key,content-type");

  preflight.erase("Origin");
  preflight.emplace("Origin", "http://localhost:9");
  res = cl.Options("/greet", preflight);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

TEST_F(LoopbackServerTest, CommandsAnswerWithTheWireStatuses) {
  auto cl = client();
  httplib::Headers h{{"Host", host("ipc")}, {kInvokeKeyHeader, key_}};
  auto ok = cl.Post("/greet", h, R"({"name":"Ada"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"("hello Ada")");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");

  auto refused = cl.Post("/greet", h, R"({"name":""})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(refused->body, "Type a name first.");

  auto unknown = cl.Post("/greet_all", h, "{}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "Command greet_all not found");
  // The name as the page sent it: its encoding undone once.
  for (auto [path, name] : {std::pair{"/a%41", "aA"}, {"/a%2541", "a%41"}, {"/gr%65et%20", "greet "}}) {
    auto named = cl.Post(path, h, "{}", "application/json");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->status, 404);
    EXPECT_EQ(named->body, "Command " + std::string(name) + " not found");
  }

  auto h2 = h;
  h2.emplace("x-tag", "caf%C3%A9%2541");  // as encodeURIComponent("café%41") gives it
  auto raw = cl.Post("/size_of", h2, std::string(1000, '\0'), "application/octet-stream");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->body, R"({"size":1000,"tag":"caf%C3%A9%2541"})");

  auto json_to_raw = cl.Post("/size_of", h, "{}", "application/json");
  ASSERT_TRUE(json_to_raw);
  EXPECT_EQ(json_to_raw->status, 422);
  EXPECT_EQ(json_to_raw->body, "expected raw bytes");
}

// Header values reach a handler as the page sent them: nothing decoded, an empty one kept, the
// white space around them gone.
TEST_F(LoopbackServerTest, HandlersSeeHeaderValuesAsTheyCame) {
  struct Case {
    std::string what;
    std::string line;  // the header line, or none
    Json bytes;
  };
  auto bytes_of = [](std::string_view text) {
    Json out = Json::array();
    for (unsigned char c : text) out.push_back(c);
    return out;
  };
  const Case cases[] = {
      {"encoded", "x-tag: caf%C3%A9%2541", bytes_of("caf%C3%A9%2541")},
      {"with a byte outside ASCII", "x-tag: \xE9t\xE9", bytes_of("\xE9t\xE9")},
      {"with a control byte", "x-tag: a\x01b", bytes_of("a\x01b")},
      {"empty", "x-tag:", bytes_of("")},
      {"only white space", "x-tag:  \t ", bytes_of("")},
      {"named in capitals, spaced", "X-TAG: \t a b \t", bytes_of("a b")},
      {"missing", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    std::string request = "POST /tag_bytes HTTP/1.1\r\nHost: " + host("ipc") + "\r\n" + kInvokeKeyHeader + ": " +
                          key_ + "\r\n" + (c.line.empty() ? "" : c.line + "\r\n") +
                          "Content-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(raw.send_all(request));
    auto answer = raw.answer();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_EQ(Json::parse(answer.substr(answer.find("\r\n\r\n") + 4)), c.bytes);
  }
}

// A large body is never read before its request has passed the screen: without the key, or
// larger than its addressee takes, the refusal comes while the client is still sending and the
// connection ends there; an addressee that takes no body is answered without reading it.
TEST_F(LoopbackServerTest, ALargeBodyIsAnsweredBeforeItIsRead) {
  const uint64_t total = 600ull << 20;
  const std::string key = std::string(kInvokeKeyHeader) + ": " + key_ + "\r\n";
  const std::string wrong = std::string(kInvokeKeyHeader) + ": " + std::string(64, '0') + "\r\n";
  struct Case {
    std::string what;
    std::string sub, path, extra;
    std::string status;
    std::string body;
  };
  const std::string sizes = std::to_string(total) + " bytes, more than ";
  const Case cases[] = {
      {"a command without the key", "ipc", "/size_of", "", "403", "invoke key missing or wrong"},
      {"a command with a wrong key", "ipc", "/size_of", wrong, "403", "invoke key missing or wrong"},
      {"a scheme without the key", "qvfile", "/echo", "", "403", "invoke key missing or wrong"},
      {"a command past its bound", "ipc", "/size_of", key, "413",
       "the arguments of size_of are too large: " + sizes + std::to_string(kCommandBound)},
      {"a command of the default bound", "ipc", "/greet", key, "413",
       "the arguments of greet are too large: " + sizes + std::to_string(kDefaultMaxBody)},
      {"a scheme past its bound", "qvfile", "/echo", key, "413",
       "the body is too large: " + sizes + std::to_string(kSchemeBound)},
      {"an event past its bound", "ipc", "/emit", key, "413", "the event is too large: " + sizes + "1048576"},
      {"an unknown command", "ipc", "/greet_all", key, "404", "Command greet_all not found"},
      {"a scheme that takes no body", "qvown", "/x", key, "200", "0123456789"},
      {"a page", "", "/", "", "405", "method not allowed"},
  };
  const uint64_t resident_before = resident_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send_all("POST " + c.path + " HTTP/1.1\r\nHost: " + host(c.sub) + "\r\n" + c.extra +
                             "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(total) +
                             "\r\n\r\n"));
    auto pushed = raw.push(total);
    EXPECT_TRUE(pushed.answer.starts_with("HTTP/1.1 " + c.status)) << pushed.answer.substr(0, 300);
    EXPECT_TRUE(pushed.answer.ends_with("\r\n\r\n" + c.body)) << pushed.answer.substr(0, 300);
    EXPECT_NE(ascii_lower(pushed.answer).find("\r\nconnection: close\r\n"), std::string::npos) << pushed.answer;
    // Only what the sockets between hold went out: the server read none of the rest.
    EXPECT_TRUE(pushed.cut_off);
    EXPECT_LT(pushed.sent, total / 8);
  }
  EXPECT_LT(resident_bytes(), resident_before + (64u << 20)) << "the bodies swelled the program";
  // The server answers on.
  auto res = client().Post("/greet", {{"Host", host("ipc")}, {kInvokeKeyHeader, key_}}, R"({"name":"Ada"})",
                           "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A client that waits to be told before it sends its body hears a refusal instead, and sends none.
TEST_F(LoopbackServerTest, AClientWaitingToSendItsBodyHearsTheRefusalFirst) {
  struct Case {
    std::string what;
    std::string extra;
    uint64_t length;
    std::string first;  // the server's first answer
  };
  const std::string key = std::string(kInvokeKeyHeader) + ": " + key_ + "\r\n";
  const Case cases[] = {
      {"without the key", "", 100, "HTTP/1.1 403"},
      {"past the bound", key, kCommandBound + 1, "HTTP/1.1 413"},
      {"within the bound", key, 100, "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send_all("POST /size_of HTTP/1.1\r\nHost: " + host("ipc") + "\r\n" + c.extra +
                             "Content-Type: application/octet-stream\r\nExpect: 100-continue\r\nContent-Length: " +
                             std::to_string(c.length) + "\r\n\r\n"));
    char got[4096];
    auto n = ::recv(raw.fd(), got, sizeof got, 0);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string(got, static_cast<size_t>(n)).starts_with(c.first)) << std::string(got, n);
    if (c.first.starts_with("HTTP/1.1 100")) {
      ASSERT_TRUE(raw.send_all(std::string(c.length, 'x')));
      auto answer = raw.answer();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
      EXPECT_TRUE(answer.ends_with(R"({"size":100,"tag":""})")) << answer;
    }
  }
}

// The largest body an addressee takes still passes, on one kept-alive connection.
TEST_F(LoopbackServerTest, TheLargestBodyAnAddresseeTakesStillPasses) {
  auto cl = client();
  cl.set_keep_alive(true);
  auto ipc = httplib::Headers{{"Host", host("ipc")}, {kInvokeKeyHeader, key_}};
  auto at = cl.Post("/size_of", ipc, std::string(kCommandBound, 'x'), "application/octet-stream");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->status, 200);
  EXPECT_EQ(at->body, R"({"size":65536,"tag":""})");
  auto past = cl.Post("/size_of", ipc, std::string(kCommandBound + 1, 'x'), "application/octet-stream");
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 413);
  auto pictures = cl.Post("/echo", scheme("qvfile"), std::string(kSchemeBound, 'y'), "application/octet-stream");
  ASSERT_TRUE(pictures);
  EXPECT_EQ(pictures->status, 200);
  EXPECT_EQ(pictures->body, "POST:" + std::string(kSchemeBound, 'y'));
}

// A head longer than any page sends (a request line without its end, a flood of header lines)
// is not read on: its connection ends, and the program has not swelled.
TEST_F(LoopbackServerTest, ARequestHeadLongerThanAnyPageSendsEndsItsConnection) {
  const uint64_t resident_before = resident_bytes();
  struct Case {
    std::string what;
    std::string start;
    std::string answer;  // what the answer begins with: nothing, or a refusal
  };
  const Case cases[] = {
      {"a request line without an end", "GET /", ""},
      {"header lines without an end", "GET / HTTP/1.1\r\nHost: " + host("") + "\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send_all(c.start));
    // Header lines of 100 bytes, or one line of one letter, for as long as the server takes them.
    auto pushed = raw.push(200u << 20, c.start.ends_with("\r\n") ? "x-pad: " + std::string(91, 'p') + "\r\n" : "x");
    EXPECT_TRUE(pushed.cut_off);
    EXPECT_LT(pushed.sent, 32u << 20);
    EXPECT_TRUE(pushed.answer.starts_with(c.answer)) << pushed.answer.substr(0, 200);
  }
  EXPECT_LT(resident_bytes(), resident_before + (64u << 20)) << "the heads swelled the program";
}

// A request that is not let in ends its connection with the answer: a client that is not ours
// holds no server thread by keeping it open. Our pages' connections stay open between requests.
TEST_F(LoopbackServerTest, ARefusalEndsItsConnection) {
  const std::string ours = "http://localhost:" + std::to_string(port_);
  struct Case {
    std::string what;
    std::string request;
    std::string status;
    bool ends;
  };
  const Case cases[] = {
      {"a foreign Host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "421", true},
      {"a command without the key",
       "POST /greet HTTP/1.1\r\nHost: " + host("ipc") + "\r\nContent-Length: 0\r\n\r\n", "403", true},
      {"a scheme without the key", "GET /x HTTP/1.1\r\nHost: " + host("qvfile") + "\r\n\r\n", "403", true},
      {"another site", "GET /x HTTP/1.1\r\nHost: " + host("qvfile") + "\r\nOrigin: https://evil.example\r\n" +
                           kInvokeKeyHeader + ": " + key_ + "\r\n\r\n", "403", true},
      {"a page", "GET / HTTP/1.1\r\nHost: " + host("") + "\r\n\r\n", "200", false},
      {"a command with the key",
       "POST /greet HTTP/1.1\r\nHost: " + host("ipc") + "\r\nOrigin: " + ours + "\r\n" + kInvokeKeyHeader +
           ": " + key_ + "\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"name\":\"Ada\"}",
       "200", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(port_);
    ASSERT_TRUE(raw.send_all(c.request));
    auto answer = raw.answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer.substr(0, 200);
    EXPECT_EQ(ascii_lower(answer).find("\r\nconnection: close\r\n") != std::string::npos, c.ends) << answer;
    if (c.ends) {
      char byte;
      EXPECT_EQ(::recv(raw.fd(), &byte, 1, 0), 0) << "the connection stayed open";
    } else {
      // The same connection takes the next request.
      ASSERT_TRUE(raw.send_all("GET / HTTP/1.1\r\nHost: " + host("") + "\r\n\r\n"));
      EXPECT_TRUE(raw.answer().starts_with("HTTP/1.1 200"));
    }
  }
}

// Every method brings its body to a scheme's handler, whatever type it names: the server reads no
// form and no parts of its own.
TEST_F(LoopbackServerTest, EveryMethodBringsItsBodyToASchemeWhateverItsType) {
  auto cl = client();
  std::string form;
  for (int i = 0; i < 2000; ++i) form += "a" + std::to_string(i) + "=1&";
  const std::pair<std::string, std::string> bodies[] = {
      {"application/octet-stream", std::string("\0\x80\xff", 3)},
      {"application/x-www-form-urlencoded", form},
      {"multipart/form-data; boundary=x", "--x\r\nnot the parts of a form"},
      {"multipart/form-data", "no boundary"},
      {"text/plain", "plain"},
  };
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    for (const auto& [type, body] : bodies) {
      SCOPED_TRACE(method + " " + type);
      httplib::Result res = method == "POST"  ? cl.Post("/echo", scheme("qvfile"), body, type.c_str())
                            : method == "PUT" ? cl.Put("/echo", scheme("qvfile"), body, type.c_str())
                            : method == "PATCH" ? cl.Patch("/echo", scheme("qvfile"), body, type.c_str())
                                                : cl.Delete("/echo", scheme("qvfile"), body, type.c_str());
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, method + ":" + body);
    }
  }
  auto head = cl.Head("/echo", scheme("qvfile"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

TEST_F(LoopbackServerTest, EventStreamDeliversEmittedEvents) {
  std::string received;
  std::atomic<bool> stop{false};
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    auto cl = client();
    cl.Get(("/events?window=bar&key=" + key_).c_str(), {{"Host", host("ipc")}},
           [&](const char* data, size_t n) {
             received.append(data, n);
             opened = true;
             return !stop && received.find("data: 2") == std::string::npos;
           });
  });
  // Once the stream is subscribed, emit to it through the wire (the limit only guards a hang).
  for (int i = 0; i < 12000 && !opened; ++i) std::this_thread::sleep_for(10ms);
  if (!opened) {
    stop = true;
    reader.detach();
    FAIL() << "the stream never opened";
  }
  host_.emit_to("main", "not-for-bar", 1);
  auto cl = client();
  auto res = cl.Post("/emit", {{"Host", host("ipc")}, {kInvokeKeyHeader, key_}},
                     R"({"event":"bar-state","payload":2,"target":"bar"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  reader.join();
  EXPECT_NE(received.find("event: bar-state\ndata: 2\n\n"), std::string::npos) << received;
  EXPECT_EQ(received.find("not-for-bar"), std::string::npos);
}

TEST_F(LoopbackServerTest, SchemesServeByteRangesOfBodiesAndFiles) {
  auto cl = client();
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto h = scheme("qvfile");
    if (!c.range.empty()) h.emplace("Range", c.range);
    auto res = cl.Get("/clip", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
  }
  auto res = cl.Get("/other?a=%20", scheme("qvfile"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "method GET query a=%20");
  // A range the server's own parser refuses is ignored, and the request still passes our screen.
  auto reversed = cl.Get("/clip", scheme("qvfile", {{"Range", "bytes=9-3"}}));
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->status, 200);
  EXPECT_EQ(reversed->body, "0123456789");
  auto foreign =
      cl.Get("/clip", scheme("qvfile", {{"Origin", "http://evil.example"}, {"Range", "items=1-2"}}));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto misdirected = cl.Get("/clip", {{"Host", "qvfile.example:80"}, {"Range", "bytes=9-3"}});
  ASSERT_TRUE(misdirected);
  EXPECT_EQ(misdirected->status, 421);
}

// The handler names a file; by the time the server opens it the entry may be a pipe no one
// writes to. The request still gets its answer, which says the entry is there but cannot be read
// (a page must not take it for a missing file), and the connection serves the next one.
TEST_F(LoopbackServerTest, AFileSwappedForAPipeAfterTheHandlerLookedIsThereButUnreadable) {
  ASSERT_EQ(::mkfifo((media_ / "pipe.bin").c_str(), 0600), 0);
  auto cl = client();
  auto res = cl.Get("/pipe", scheme("qvfile"));
  ASSERT_TRUE(res) << "the request was held";
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "it is not a plain file");
  auto next = cl.Get("/clip", scheme("qvfile"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "0123456789");
  // Swapped for a folder instead: a folder is no file, as the handler answers one it sees.
  std::filesystem::remove(media_ / "pipe.bin");
  std::filesystem::create_directory(media_ / "pipe.bin");
  auto folder = cl.Get("/pipe", scheme("qvfile"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 404);
  EXPECT_EQ(folder->body, "");
}

TEST_F(LoopbackServerTest, OneKeptAliveConnectionCarriesPictureAfterPicture) {
  // A page posts 30 pictures a second on one connection; closing it every few requests costs a
  // new connection each time.
  auto cl = client();
  cl.set_keep_alive(true);
  const std::string picture(4096, '\x80');
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto res = cl.Post("/frame", scheme("qvfile"), picture, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(ascii_lower(res->get_header_value("Connection")), "close");
  }
}

TEST_F(LoopbackServerTest, AHandlersOwnRangesPassUnchangedAndCorsNamesOurOrigin) {
  const std::string ours = "http://localhost:" + std::to_string(port_);
  auto cl = client();
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=5-", 206, "56", "bytes 5-6/10"},        // the handler's own part, not cut again
      {"bytes=10-", 200, "0123456789", ""},           // the handler's whole answer, not a 416
      {"bytes=2-3", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = cl.Get("/x", scheme("qvown", {{"Origin", ours}, {"Range", c.range}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), ours);
    EXPECT_EQ(res->get_header_value_count("Accept-Ranges"), 1u);
    // The handler's own answer header is exposed to our pages beside the server's.
    EXPECT_EQ(res->get_header_value_count("Access-Control-Expose-Headers"), 1u);
    EXPECT_EQ(res->get_header_value("Access-Control-Expose-Headers"),
              "Content-Range, Accept-Ranges, Content-Length, Retry-After, Qvcam-Own");
  }
}

// A page sends each long call and its event stream to a name of its own, so that none of them
// holds a connection of the browser's few to "ipc": those names are ours exactly as "ipc" is,
// key and origin checks included, and nothing that merely looks like one of them gets in.
TEST_F(LoopbackServerTest, LongCallsAndStreamsComeOnNamesOfTheirOwn) {
  const std::string ours = "http://localhost:" + std::to_string(port_);
  const std::string at_port = ".localhost:" + std::to_string(port_);
  struct Case {
    std::string host;
    httplib::Headers headers;
    int status;
  };
  const httplib::Headers from_our_page{{"Origin", ours}, {kInvokeKeyHeader, key_}};
  const Case cases[] = {
      {"ipc-1" + at_port, from_our_page, 200},
      {"ipc-0" + at_port, from_our_page, 200},
      {"ipc-123456789" + at_port, from_our_page, 200},
      {"IPC-77" + at_port, from_our_page, 200},
      {"ipc-1" + at_port, {{"Origin", ours}}, 403},
      {"ipc-1" + at_port, {{"Origin", "http://localhost:8080"}, {kInvokeKeyHeader, key_}}, 403},
      {"ipc-1" + at_port, {{"Sec-Fetch-Site", "cross-site"}, {kInvokeKeyHeader, key_}}, 403},
      {"ipc-" + at_port, from_our_page, 421},
      {"ipc-1234567890" + at_port, from_our_page, 421},
      {"ipc-1a" + at_port, from_our_page, 421},
      {"ipc--1" + at_port, from_our_page, 421},
      {"ipc-+1" + at_port, from_our_page, 421},
      {"xipc-1" + at_port, from_our_page, 421},
      {"qvfile-1" + at_port, from_our_page, 421},
      {"ipc-1.ipc" + at_port, from_our_page, 421},
      {"ipc-1.localhost:1", from_our_page, 421},
      {"ipc-1.localhost", from_our_page, 421},
      {"ipc-1" + at_port + ".evil.example", from_our_page, 421},
      {"ipc-1.evil.example:" + std::to_string(port_), from_our_page, 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.headers.size()) + " headers");
    auto headers = c.headers;
    headers.emplace("Host", c.host);
    auto res = client().Post("/greet", headers, R"({"name":"Ada"})", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 200) {
      EXPECT_EQ(res->body, R"("hello Ada")");
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), ours);
    }
  }

  // The pre-flight of a call from our page, which carries no key.
  auto preflight =
      client().Options("/greet", {{"Host", "ipc-5" + at_port},
                                  {"Origin", ours},
                                  {"Access-Control-Request-Method", "POST"},
                                  {"Access-Control-Request-Headers", "qvcam-invoke-key,content-type"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), ours);

  // An event stream there hears what is emitted on "ipc".
  std::string received;
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    client().Get(("/events?window=main&key=" + key_).c_str(), {{"Host", "ipc-9" + at_port}, {"Origin", ours}},
                 [&](const char* data, size_t n) {
                   received.append(data, n);
                   opened = true;
                   return received.find("data: 3") == std::string::npos;
                 });
  });
  // The limit only guards a hang.
  for (int i = 0; i < 12000 && !opened; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(opened) << "the stream never opened";
  auto emitted = client().Post("/emit", {{"Host", host("ipc")}, {kInvokeKeyHeader, key_}},
                               R"({"event":"bar-state","payload":3,"target":"main"})", "application/json");
  ASSERT_TRUE(emitted);
  EXPECT_EQ(emitted->status, 204);
  reader.join();
  EXPECT_NE(received.find("event: bar-state\ndata: 3\n\n"), std::string::npos) << received;

  // Our pages may reach those names.
  auto page = client().Get("/", {{"Host", host("")}});
  ASSERT_TRUE(page);
  auto policy = page->get_header_value("Content-Security-Policy");
  auto connect = policy.substr(policy.find("connect-src "));
  connect = connect.substr(0, connect.find(';'));
  EXPECT_NE(connect.find(" http://*.localhost:" + std::to_string(port_) + " "), std::string::npos) << policy;
}

// The pages' files need no key, so no path may lead out of their folder however it is written:
// not in the pages' folder of a development build, not in the folder mounted beside the program.
TEST(LoopbackServerPages, NoPathLeavesItsFolder) {
  testing::TempFolder pages, models, outside;
  std::ofstream(pages.path() / "index.html") << "<h1>main</h1>";
  std::filesystem::create_directories(models.path() / "wasm");
  std::ofstream(models.path() / "wasm" / "v.wasm") << "wasm bytes";
  const auto secret = std::filesystem::absolute(outside.path() / "secret.txt").string();
  std::ofstream(secret) << "the secret";
  // Links a packaged install makes (the folders are written only by administrators or the
  // developer), and a pipe nobody writes to, in each folder.
  std::filesystem::create_symlink(models.path() / "wasm" / "v.wasm", models.path() / "wasm" / "link.wasm");
  std::filesystem::create_hard_link(models.path() / "wasm" / "v.wasm", models.path() / "wasm" / "hard.wasm");
  std::filesystem::create_symlink(pages.path() / "index.html", pages.path() / "link.html");
  ASSERT_EQ(::mkfifo((models.path() / "wasm" / "pipe.wasm").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((pages.path() / "pipe.js").c_str(), 0600), 0);
  auto encoded = [](std::string path) {
    for (size_t at; (at = path.find('/')) != std::string::npos;) path.replace(at, 1, "%2F");
    return path;
  };
  const auto up = std::filesystem::relative(secret, models.path()).string();  // "../<folder>/secret.txt"
  const std::string page = gzip("<h1>embedded</h1>");
  const PageAsset assets[] = {{"/index.html", "text/html; charset=utf-8", 0, page.size()}};
  for (bool development : {false, true}) {
    SCOPED_TRACE(development ? "pages from a folder" : "embedded pages");
    QueueLoop loop;
    Host host(loop, {});
    std::thread loop_thread([&] { loop.run(); });
    auto blob = reinterpret_cast<const unsigned char*>(page.data());
    auto store = development ? PageStore::folder(pages.path()) : PageStore::embedded(assets, blob);
    store.mount("/mediapipe/", models.path());
    LoopbackServer server(host, std::move(store), new_invoke_key(), "/index.html");
    int port = *server.start();
    auto get = [&](const std::string& target) {
      RawConnection raw(port);
      EXPECT_TRUE(raw.send_all("GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                               "\r\nConnection: close\r\n\r\n"));
      return raw.answer();
    };
    EXPECT_TRUE(get("/mediapipe/wasm/v.wasm").ends_with("\r\n\r\nwasm bytes"));
    EXPECT_TRUE(get("/").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(get("/mediapipe/wasm/link.wasm").ends_with("\r\n\r\nwasm bytes"));
    EXPECT_TRUE(get("/mediapipe/wasm/hard.wasm").ends_with("\r\n\r\nwasm bytes"));
    if (development) EXPECT_TRUE(get("/link.html").ends_with("\r\n\r\n<h1>main</h1>"));
    const std::string hostile[] = {
        "/mediapipe/" + secret,                      // an absolute rest replaces the folder
        "/mediapipe/" + encoded(secret),             // the same, its slashes encoded
        "/mediapipe/%2e%2e/" + up.substr(3),         // a way up, encoded
        "/mediapipe/" + encoded(up),
        "/mediapipe/.%2F" + encoded(up),
        "/mediapipe//" + secret,
        "/" + secret,                                // the pages' own folder
        "/%2F" + encoded(secret.substr(1)),
        "/" + std::filesystem::relative(secret, pages.path()).string(),
        "/mediapipe/" + secret + "%00.wasm",
        "/mediapipe/wasm/pipe.wasm",                 // a pipe is not waited on
        "/pipe.js",
    };
    for (const auto& target : hostile) {
      auto answer = get(target);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << target << "\n" << answer.substr(0, 200);
      EXPECT_EQ(answer.find("the secret"), std::string::npos) << target;
    }
    server.stop();
    loop.quit();
    loop_thread.join();
  }
}

// Every open connection holds a server thread: the browser's kept-open connections to each of
// our names, and each event stream and long call on a name of its own. With as many of those
// held as the server takes at once, a short call over a kept-open connection still answers.
TEST(LoopbackServerThreads, AShortCallAnswersBesideHeldStreamsAndLongCalls) {
  testing::TempFolder pages;
  std::ofstream(pages.path() / "index.html") << "<h1>main</h1>";
  QueueLoop loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  constexpr int kStreams = 3;
  constexpr int kLongCalls = static_cast<int>(kStreamsAndLongCallsAtOnce) - kStreams;
  Host host(loop,
            {command("hold", Runs::blocking,
                     [&]() -> Result<Json> {
                       ++holding;
                       released.wait();
                       return Json(nullptr);
                     }),
             command("short", Runs::inline_work, []() -> Result<Json> { return Json("quick"); })},
            1, kLongCalls);
  host.add_window({"main", "app", "/index.html", ""});
  std::thread loop_thread([&] { loop.run(); });
  auto key = new_invoke_key();
  LoopbackServer server(host, PageStore::folder(pages.path()), key, "/index.html");
  int port = *server.start();
  auto name = [&](const std::string& sub) {
    return (sub.empty() ? "" : sub + ".") + "localhost:" + std::to_string(port);
  };
  auto client = [&] {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    c->set_read_timeout(20s);
    return c;
  };

  // Six kept-open connections to each of our names (the pages and "ipc"), as the browser keeps them.
  std::vector<std::unique_ptr<httplib::Client>> kept;
  for (const std::string sub : {"", "ipc"}) {
    for (int i = 0; i < 6; ++i) {
      kept.push_back(client());
      auto res = sub.empty() ? kept.back()->Get("/", {{"Host", name(sub)}})
                             : kept.back()->Post("/short", {{"Host", name(sub)}, {kInvokeKeyHeader, key}},
                                                 "{}", "application/json");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
    }
  }
  std::atomic<int> opened{0};
  std::atomic<bool> closing{false};
  std::vector<std::thread> held;
  for (int i = 0; i < kStreams; ++i) {
    held.emplace_back([&, i] {
      bool counted = false;
      client()->Get(("/events?window=main&key=" + key).c_str(), {{"Host", name("ipc-" + std::to_string(i))}},
                    [&](const char*, size_t) {
                      if (!counted) ++opened;
                      counted = true;
                      return !closing;
                    });
    });
  }
  for (int i = 0; i < kLongCalls; ++i) {
    held.emplace_back([&, i] {
      client()->Post("/hold", {{"Host", name("ipc-" + std::to_string(100 + i))}, {kInvokeKeyHeader, key}},
                     "{}", "application/json");
    });
  }
  while (opened < kStreams || holding < kLongCalls) std::this_thread::sleep_for(1ms);

  auto res =
      kept.back()->Post("/short", {{"Host", name("ipc")}, {kInvokeKeyHeader, key}}, "{}", "application/json");
  // Not an assertion: the held calls are let go below whatever the answer.
  EXPECT_TRUE(res) << httplib::to_string(res.error());
  if (res) {
    EXPECT_EQ(res->body, R"("quick")");
  }

  closing = true;
  release.set_value();
  server.stop();
  for (auto& t : held) t.join();
  loop.quit();
  loop_thread.join();
}

// A client that sends its request head a byte at a time holds a server thread only until the
// head is due: with many such connections open, more than the server has threads, a call of our
// page still answers.
TEST(LoopbackServerThreads, AShortCallAnswersWhileManyHeadsTrickleIn) {
  testing::TempFolder pages;
  QueueLoop loop;
  Host host(loop, {command("short", Runs::inline_work, []() -> Result<Json> { return Json("quick"); })});
  std::thread loop_thread([&] { loop.run(); });
  auto key = new_invoke_key();
  LoopbackServer server(host, PageStore::folder(pages.path()), key, "/index.html");
  int port = *server.start();

  constexpr int kSlow = 400;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send_all("GET / HTTP/1.1\r\nX-Slow: "));
  }
  // One more byte on each, every half second, while the call is made: never idle long enough for
  // the server to give up on a read.
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    while (!answered) {
      for (auto& c : slow) (void)::send(c->fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 50 && !answered; ++i) std::this_thread::sleep_for(10ms);
    }
  });

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120s);  // failing only: held heads never end
  auto res = c.Post("/short", {{"Host", "ipc.localhost:" + std::to_string(port)}, {kInvokeKeyHeader, key}},
                    "{}", "application/json");
  answered = true;
  trickle.join();
  // Not an assertion: the server and the loop are ended below whatever the answer.
  EXPECT_TRUE(res) << httplib::to_string(res.error());
  if (res) {
    EXPECT_EQ(res->body, R"("quick")");
  }

  server.stop();
  loop.quit();
  loop_thread.join();
}

// At the process's end the call that ended it must still hear back: the wait for answers ends
// only once the answer is written, and no later than asked while a command still runs.
TEST(LoopbackServerEnd, WaitsForTheAnswersOfCallsTakenSoFar) {
  testing::TempFolder pages;
  QueueLoop loop;
  std::promise<void> started;
  std::atomic<bool> release{false};
  Host host(loop, {command("slow", Runs::blocking, [&]() -> Result<Json> {
              started.set_value();
              while (!release) std::this_thread::sleep_for(1ms);
              return Json("done");
            })});
  std::thread loop_thread([&] { loop.run(); });
  auto key = new_invoke_key();
  LoopbackServer server(host, PageStore::folder(pages.path()), key, "/index.html");
  int port = *server.start();
  EXPECT_TRUE(server.answers_written_within(0ms)) << "nothing asked yet";

  auto answer = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10s);
    auto r = c.Post("/slow", {{"Host", "ipc.localhost:" + std::to_string(port)}, {kInvokeKeyHeader, key}}, "{}",
                    "application/json");
    return r ? r->body : std::string("no answer");
  });
  started.get_future().wait();
  EXPECT_FALSE(server.answers_written_within(100ms));
  release = true;
  // The limits only catch a hang.
  EXPECT_TRUE(server.answers_written_within(60s));
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get(), R"("done")");
  EXPECT_TRUE(server.answers_written_within(0ms));

  server.stop();
  loop.quit();
  loop_thread.join();
}

// Done means written, not merely handed to the server: an answer larger than the sockets hold
// stays pending while the caller has not read it.
TEST(LoopbackServerEnd, AnAnswerStillBeingWrittenIsNotDone) {
  testing::TempFolder pages;
  QueueLoop loop;
  const std::string big(32u << 20, 'x');
  std::promise<void> answered;
  Host host(loop, {command("big", Runs::blocking, [&]() -> Result<Json> {
              answered.set_value();
              return Json(big);
            })});
  std::thread loop_thread([&] { loop.run(); });
  auto key = new_invoke_key();
  LoopbackServer server(host, PageStore::folder(pages.path()), key, "/index.html");
  int port = *server.start();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string request = "POST /big HTTP/1.1\r\nHost: ipc.localhost:" + std::to_string(port) + "\r\n" +
                        kInvokeKeyHeader + ": " + key +
                        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  answered.get_future().wait();
  EXPECT_FALSE(server.answers_written_within(300ms)) << "the answer cannot have been written: nothing read it";
  std::string got;
  char chunk[1 << 16];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(server.answers_written_within(60s));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  EXPECT_GT(got.size(), big.size());

  server.stop();
  loop.quit();
  loop_thread.join();
}

}  // namespace
}  // namespace qvcam::webview

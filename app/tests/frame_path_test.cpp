#include "app/frame_path.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "frames/frame_inputs.h"
#include "platform/tests/temp_folder.h"
#include "platform/webview/loopback_server.h"

namespace qvcam::app {
namespace {

using namespace std::chrono_literals;

// The `qvframe` scheme as a page reaches it: through the real loopback server, whose answer is
// the only one the browser sees.
class FrameScheme : public ::testing::Test {
 protected:
  FrameScheme() {
    manage_frame_path(host_, {nullptr, sink_});
    loop_thread_ = std::thread([this] { loop_.run(); });
    port_ = *server_.start();
  }
  ~FrameScheme() override {
    server_.stop();
    loop_.quit();
    loop_thread_.join();
  }

  httplib::Result send(const std::string& method, const std::string& origin, const std::string& body,
                       httplib::Headers headers = {}, bool keyed = true) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10s);
    headers.emplace("Host", "qvframe.localhost:" + std::to_string(port_));
    headers.emplace("Origin", origin);
    if (keyed) headers.emplace(webview::kInvokeKeyHeader, key_);
    if (method == "OPTIONS") return client.Options("/frame", headers);
    return client.Post("/frame", headers, body, "application/octet-stream");
  }
  std::string ours() const { return "http://localhost:" + std::to_string(port_); }

  FakeClock clock_;
  std::shared_ptr<frames::FrameSink> sink_ = std::make_shared<frames::FrameSink>(
      clock_, [] { return int64_t{1}; }, [] { return std::vector<std::string>{}; });
  webview::QueueLoop loop_;
  webview::Host host_{loop_, {}};
  testing::TempFolder pages_;
  std::string key_ = webview::new_invoke_key();
  webview::LoopbackServer server_{host_, webview::PageStore::folder(pages_.path()), key_, "/index.html"};
  std::thread loop_thread_;
  int port_ = 0;
};

TEST_F(FrameScheme, AnswersOurOriginOnlyWithOneCrossOriginAnswer) {
  const std::string picture(frames::kFrameBytes, 'p');
  const httplib::Headers preflight{{"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "content-type"}};
  struct Case {
    const char* what;
    std::string method;
    std::string origin;
    std::string body;
    int status;
    bool allowed;    // our origin comes back, with Vary: Origin
    uint64_t taken;  // pictures the sink kept (there is no channel to publish to)
    uint64_t refused;
    bool keyed = true;
  };
  const Case cases[] = {
      {"pre-flight from our page", "OPTIONS", ours(), "", 204, true, 0, 0},
      {"picture from our page", "POST", ours(), picture, 200, true, 1, 0},
      {"wrong size from our page", "POST", ours(), "short", 400, true, 1, 1},
      {"pre-flight from another site", "OPTIONS", "https://evil.example", "", 403, false, 1, 1},
      // Refused before its body is read, so a short one: the sink would count it as refused.
      {"picture from another loopback port", "POST", "http://localhost:8080", "short", 403, false, 1, 1},
      // A pre-flight never carries the key and reads nothing; a picture without it is not taken.
      {"pre-flight without the key", "OPTIONS", ours(), "", 204, true, 1, 1, false},
      {"picture without the key", "POST", ours(), picture, 403, true, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = send(c.method, c.origin, c.body, c.method == "OPTIONS" ? preflight : httplib::Headers{}, c.keyed);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    // Exactly one copy of each header: a second one makes the browser refuse the answer.
    EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Origin"), c.allowed ? 1u : 0u);
    if (c.allowed) {
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(res->get_header_value_count("Vary"), 1u);
      EXPECT_EQ(res->get_header_value("Vary"), "Origin");
    }
    if (c.allowed) {
      // Every answer of the scheme names what it allows.
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "POST, OPTIONS");
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "*");
      EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Methods"), 1u);
    }
    if (c.method == "OPTIONS" && c.allowed) {
      EXPECT_TRUE(res->body.empty());
    }
    EXPECT_EQ(sink_->unpublished(), c.taken);
    EXPECT_EQ(sink_->refused(), c.refused);
  }
}

}  // namespace
}  // namespace qvcam::app

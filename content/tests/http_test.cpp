// The HTTP client against the fake TLS service: trust, addresses, the pull reader, time limits.
#include "platform/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "content/service_client.h"
#include "content/settings.h"
#include "platform/environment.h"
#include "platform/tests/temp_folder.h"
#include "tests/service/fake_service.h"

namespace qvcam::content {
namespace {

using ::qvcam::testing::FakeService;
using ::qvcam::testing::Reply;

class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ::qvcam::testing::TempFolder;
    ca_ = ::qvcam::testing::make_test_ca(folder_->path() / "ca");
    other_ca_ = ::qvcam::testing::make_test_ca(folder_->path() / "other");
  }
  static void TearDownTestSuite() { delete folder_; }

  static http::Settings trusting(const std::filesystem::path& ca_file) {
    http::Settings s = http_settings();
    s.ca_file = ca_file;
    s.request_timeout = std::chrono::seconds(10);
    return s;
  }
  std::shared_ptr<http::Client> client(http::Settings s = trusting(ca_.ca_file)) {
    auto c = http_client(s);
    EXPECT_TRUE(c) << c.error().text;
    return *c;
  }
  static http::Request get(const std::string& url) { return http::Request{"GET", url, {}}; }

  static inline ::qvcam::testing::TempFolder* folder_;
  static inline ::qvcam::testing::TestCa ca_, other_ca_;
  FakeService service_{ca_};
};

TEST_F(Http, TestAuthorityTrustedOnlyThroughItsSetting) {
  service_.on("/v", ::qvcam::testing::file("hello"));
  auto answer = client()->send(get(service_.base() + "/v"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ((*answer)->status(), 200);
  EXPECT_EQ(*(*answer)->read_all(), "hello");
  // Another authority, and the system's store: a transport error, never an answer.
  for (const auto& settings : {trusting(other_ca_.ca_file), http_settings()}) {
    auto refused = client(settings)->send(get(service_.base() + "/v"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(http::failure_of(refused.error()), http::Failure::tls) << refused.error().text;
  }
  // The program's own settings take the authority from the headless test setting only.
  env::set("QVCAM_TEST_CA_FILE", ca_.ca_file.string());
  env::set("QVCAM_HEADLESS", "1");
  EXPECT_TRUE(client(http_settings())->send(get(service_.base() + "/v")));
  env::set("QVCAM_HEADLESS", "0");
  EXPECT_FALSE(http_settings().ca_file);
  env::unset("QVCAM_TEST_CA_FILE");
  env::unset("QVCAM_HEADLESS");
  // An unreadable authority file stops the client from being built.
  auto broken = http_client(trusting(folder_->path() / "none.pem"));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().text, ::testing::StartsWith("cannot start the downloader ("));
}

TEST_F(Http, RedirectChainsFollowedWithTheUserAgentOnEveryRequest) {
  Reply to_b, to_c;
  to_b.redirect_to = "/b";
  to_c.redirect_to = service_.base() + "/c";
  service_.on("/a", to_b);
  service_.on("/b", to_c);
  service_.on("/c", ::qvcam::testing::file("end"));
  auto answer = client()->send(get(service_.base() + "/a"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ((*answer)->status(), 200);
  EXPECT_EQ(*(*answer)->read_all(), "end");
  auto log = service_.log();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& request : log) EXPECT_EQ(request.user_agent, "BrindlemossCam/0.2.155");
  // Only http and https, for the first address and for redirects.
  Reply to_file;
  to_file.redirect_to = "file:///etc/hostname";
  service_.on("/f", to_file);
  EXPECT_FALSE(client()->send(get(service_.base() + "/f")));
  EXPECT_FALSE(client()->send(get("file:///etc/hostname")));
  EXPECT_FALSE(client()->send(get("ftp://localhost/x")));
}

TEST_F(Http, HeadersAndStatusesReachTheCaller) {
  service_.on("/busy", ::qvcam::testing::status(503, {{"Retry-After", "7"}}));
  auto answer = client()->send(get(service_.base() + "/busy"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)->status(), 503);
  EXPECT_EQ((*answer)->header("retry-after"), "7");
  auto missing = client()->send(get(service_.base() + "/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->status(), 404);
}

TEST_F(Http, ConnectionsReusedWithinAClientOnly) {
  service_.on("/x", ::qvcam::testing::file("x"));
  auto first = client();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*(*first->send(get(service_.base() + "/x")))->read_all(), "x");
  EXPECT_EQ(*(*client()->send(get(service_.base() + "/x")))->read_all(), "x");
  auto log = service_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].remote_port, log[1].remote_port);
  EXPECT_NE(log[1].remote_port, log[2].remote_port);
}

TEST_F(Http, BodyIsPulledPieceByPiece) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  service_.on("/big", ::qvcam::testing::file(big));
  auto answer = client()->send(get(service_.base() + "/big"));
  ASSERT_TRUE(answer);
  std::string got;
  char piece[1000];
  for (;;) {
    auto n = (*answer)->read(piece, sizeof piece);
    ASSERT_TRUE(n) << n.error().text;
    if (*n == 0) break;
    ASSERT_LE(*n, sizeof piece);
    got.append(piece, *n);
  }
  EXPECT_TRUE(got == big);

  Reply trickle = ::qvcam::testing::file("slowly");
  trickle.trickle = std::chrono::milliseconds(20);
  service_.on("/slow", trickle);
  EXPECT_EQ(*(*client()->send(get(service_.base() + "/slow")))->read_all(), "slowly");

  // A connection that drops after the headers, after some of the body or before any of it: the
  // answer comes, its read fails.
  for (size_t after : {size_t{40'000}, size_t{0}}) {
    Reply cut = ::qvcam::testing::file(std::string(100'000, 'c'));
    cut.close_after = after;
    service_.on("/cut", cut);
    auto cut_answer = client()->send(get(service_.base() + "/cut"));
    ASSERT_TRUE(cut_answer) << after << ": " << cut_answer.error().text;
    EXPECT_EQ((*cut_answer)->status(), 200);
    auto rest = (*cut_answer)->read_all();
    ASSERT_FALSE(rest) << after;
    EXPECT_FALSE(http::is_timeout(rest.error()));
  }
}

// The limit is for silence. The peers that must fail are silent until the service stops, so a
// short limit ends them however busy the machine is; the ones that must succeed get a limit far
// above their gaps, and the held body waits for the test, not for a time.
TEST_F(Http, TimeLimitsAndCancel) {
  Reply silent;
  silent.never_answer = true;
  service_.on("/silent", silent);
  auto short_limit = trusting(ca_.ca_file);
  short_limit.request_timeout = std::chrono::milliseconds(300);
  auto timed_out = client(short_limit)->send(get(service_.base() + "/silent"));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(http::is_timeout(timed_out.error())) << timed_out.error().text;

  // A body that keeps coming for longer than the limit is read whole; one that stops after its
  // first bytes fails on the read that waits, once the limit has passed.
  auto s = trusting(ca_.ca_file);
  s.request_timeout = std::chrono::milliseconds(1500);
  Reply trickle = ::qvcam::testing::file(std::string(200, 't'));
  trickle.trickle = std::chrono::milliseconds(10);  // 200 gaps: at least 2 s in all
  service_.on("/trickle", trickle);
  auto started = std::chrono::steady_clock::now();
  auto slow = client(s)->send(get(service_.base() + "/trickle"));
  ASSERT_TRUE(slow) << slow.error().text;
  auto whole = (*slow)->read_all();
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(*whole, std::string(200, 't'));
  EXPECT_GT(std::chrono::steady_clock::now() - started, s.request_timeout);
  Reply stops = ::qvcam::testing::file(std::string(100, 's'));
  stops.silent_after = 10;
  service_.on("/stops", stops);
  auto stopped = client(s)->send(get(service_.base() + "/stops"));
  ASSERT_TRUE(stopped) << stopped.error().text;
  char piece[100];
  size_t got = 0;
  Result<size_t> n = size_t{0};
  auto last_bytes = std::chrono::steady_clock::now();
  while ((n = (*stopped)->read(piece, sizeof piece)) && *n > 0) {
    got += *n;
    last_bytes = std::chrono::steady_clock::now();
  }
  EXPECT_EQ(got, 10u);
  ASSERT_FALSE(n);
  EXPECT_TRUE(http::is_timeout(n.error())) << n.error().text;
  EXPECT_GE(std::chrono::steady_clock::now() - last_bytes, s.request_timeout);

  // Headers that arrive, then a body held back: the answer is there without its body.
  std::promise<void> release;
  Reply late = ::qvcam::testing::file("late");
  late.before_body = [held = release.get_future().share()] { held.wait(); };
  service_.on("/late", late);
  auto late_answer = client(s)->send(get(service_.base() + "/late"));
  release.set_value();
  ASSERT_TRUE(late_answer) << late_answer.error().text;
  EXPECT_EQ((*late_answer)->status(), 200);
  EXPECT_EQ(*(*late_answer)->read_all(), "late");

  // A cancel ends a request the service holds, and refuses later ones.
  auto silent_requests = [&] {
    size_t count = 0;
    for (const auto& request : service_.log()) count += request.path == "/silent" ? 1 : 0;
    return count;
  };
  const size_t before = silent_requests();
  std::atomic<bool> returned{false};
  auto c = client();
  std::thread canceller([&] {
    while (silent_requests() == before && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c->cancel();
  });
  auto cancelled = c->send(get(service_.base() + "/silent"));
  returned = true;
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(http::failure_of(cancelled.error()), http::Failure::cancelled);
  EXPECT_FALSE(c->send(get(service_.base() + "/silent")));
}

// The pages may show pictures from the service's own origin only: anything that could widen the
// image rule (paths, spaces, separators, other schemes) gives no origin at all.
TEST(ServiceOrigin, KeepsOnlyAPlainHttpOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cdn.example.com", "https://cdn.example.com"},
      {"https://127.0.0.1:4431/api/", "https://127.0.0.1:4431"},
      {"http://localhost:80", "http://localhost:80"},
      {"https://a.example; script-src *", ""},
      {"https://a.example b.example", ""},
      {"https://*", ""},
      {"https://a.example:x", ""},
      {"https://:443", ""},
      {"ftp://a.example", ""},
      {"", ""},
  };
  for (auto [base, origin] : cases) EXPECT_EQ(service_origin(base), origin) << base;
}

}  // namespace
}  // namespace qvcam::content

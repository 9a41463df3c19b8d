// Paced requests against the fake TLS service on a fake clock, and the skipping reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "content/service_client.h"
#include "content/tests/fixtures.h"
#include "platform/tests/temp_folder.h"
#include "tests/service/fake_service.h"

namespace qvcam::content {
namespace {

using ::qvcam::testing::FakeService;
using ::qvcam::testing::Reply;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Counts matches that may overlap, because each search resumes one character past the last match:
// count("aaaa", "aa") finds offsets 0, 1 and 2 and returns 3.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A loopback port that hangs up on its first `drops` connections before any byte of an answer,
// then relays every later connection to the service: a transport failure, not an answer.
class HangUpFront {
 public:
  // Binds the loopback address with port zero, so the system picks a free port, which getsockname
  // reads back into port_. A failure of bind, listen or getsockname throws, and the acceptor
  // thread starts only after port_ is set.
  HangUpFront(int service_port, int drops) : service_port_(service_port), drops_(drops) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      throw std::runtime_error("the front cannot listen");
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. stopping_ is set before the shutdown so that the failing accept4 ends the
  // loop instead of being retried. The acceptor is joined before open_ is read, so no relay can be
  // added meanwhile. Each relayed socket is then shut down so its relay's poll or read returns and
  // the thread can be joined.
  ~HangUpFront() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }
  // The scheme stays https because the front only copies bytes: TLS runs between the client and
  // the fake service, and the client knows only the loopback address and this port.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (stopping_) return;
        continue;
      }
      // The post-increment compares the count before this connection. With drops_ 3, connections
      // 0, 1 and 2 are closed unread and the fourth is relayed.
      if (connections_++ < drops_) {
        ::close(conn);
        continue;
      }
      int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(service_port_));
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(upstream);
        ::close(conn);
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(conn);
      open_.push_back(upstream);
      relays_.emplace_back([conn, upstream] { relay(conn, upstream); });
    }
  }
  // Copies bytes both ways, at most 16 KiB per read, from whichever socket is readable to the
  // other one. A read of zero or less, or a send shorter than the read, ends the relay, and both
  // sockets are then shut down so each peer sees the end. A poll that times out after one second
  // simply loops.
  static void relay(int a, int b) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, 1000) < 0) break;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) ended = true;
      }
      if (ended) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  int service_port_;
  int drops_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> relays_;
};

// One temporary folder and one test CA serve the whole suite. Each test gets its own fake service
// certified by that CA, its own fake clock, log folder and client.
class Pacing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ::qvcam::testing::TempFolder;
    ca_ = ::qvcam::testing::make_test_ca(folder_->path() / "ca");
  }
  static void TearDownTestSuite() { delete folder_; }

  // Log lines take their time from the fake clock and go to this test's own folder, so log() shows
  // only this test's lines. The base ends in two slashes, and the busy-answer test expects each
  // request to reach the service as /c/x all the same.
  void SetUp() override {
    set_log_clock(&clock_);
    set_log_folder(logs_.path());
    client_ = client_for(service_.base() + "//");
    ASSERT_TRUE(client_);
  }
  // Each client trusts the suite's CA and gives up on a request after 2000 ms. On failure the
  // error text is reported and nullptr is returned.
  std::unique_ptr<ServiceClient> client_for(const std::string& base) {
    http::Settings s = http_settings();
    s.ca_file = ca_.ca_file;
    s.request_timeout = std::chrono::milliseconds(2000);
    auto made = service_client(base, clock_, s);
    EXPECT_TRUE(made) << made.error().text;
    return made ? std::move(*made) : nullptr;
  }
  void TearDown() override {
    set_log_folder({});
    set_log_clock(nullptr);
  }

  // Runs paced_send for `path` on a worker; the test moves the clock.
  std::future<int> send(const std::string& path) { return send(*client_, path); }
  // The client is captured by reference, so it must outlive the future. The worker returns the
  // answer's status, or 0 when paced_send gave back an error, so 0 means that no answer came at
  // all.
  std::future<int> send(ServiceClient& client, const std::string& path) {
    return std::async(std::launch::async, [&client, path] {
      auto answer =
          paced_send(client, [path](const ServiceClient& c) { return file_request(c.base() + path, 0); });
      return answer ? answer->status() : 0;
    });
  }
  // Advances the fake clock by `step` while the worker sleeps, until it is done. A step that
  // reaches the worker's deadline is followed by a wait until that sleep has ended, so one sleep
  // never receives two steps; a step short of it needs no wait.
  int drive(std::future<int>& result, std::chrono::nanoseconds step) {
    auto ready = [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    while (!ready()) {
      FakeClock::Sleeping sleeping = clock_.sleeping();
      // No sleeper means the worker is busy sending or reading, so time is not moved while it is
      // not waiting on the clock.
      if (!sleeping.earliest) {
        std::this_thread::yield();
        continue;
      }
      // This is decided before advancing. With a 1 s step and a sleeper due 1 s from now, the step
      // reaches the deadline, and the loop then waits for the ended count to change.
      bool wakes = clock_.now() + step >= *sleeping.earliest;
      clock_.advance(step);
      while (wakes && clock_.sleeping().ended == sleeping.ended && !ready()) std::this_thread::yield();
    }
    return result.get();
  }
  std::string log() { return ::qvcam::content::testing::log_text(logs_.path()); }

  static inline ::qvcam::testing::TempFolder* folder_;
  static inline ::qvcam::testing::TestCa ca_;
  FakeService service_{ca_};
  FakeClock clock_;
  ::qvcam::testing::TempFolder logs_;
  std::unique_ptr<ServiceClient> client_;
};

// Whitespace around the number and a plus sign are accepted. A minus sign, a fraction, an HTTP
// date, a non-ASCII byte, a bare sign and an empty value are refused. The last two cases pin the
// range: 2^64 is refused and 2^64 − 1 is accepted.
TEST(RetryAfter, OnlyAPlainCountOfSeconds) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"120", 120},
      {"0", 0},
      {" 5 ", 5},
      {"+7", 7},
      {"\t9", 9},
      {"-3", std::nullopt},
      {"5.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\x80", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", UINT64_MAX}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(retry_after_seconds(value), expected) << value;
}

// The five scripted replies are served in order and show the wait rules. Retry-After 120 is held
// to 60 s and 0 is raised to 1 s, while a missing or unreadable value waits 10 s. The fifth reply
// is the file itself.
TEST_F(Pacing, BusyAnswersWaitWithinBoundsAndTrailingSlashesAreDropped) {
  service_.script("/c/x",
                  {::qvcam::testing::status(429, {{"Retry-After", "120"}}),
                   ::qvcam::testing::status(503, {{"Retry-After", "0"}}), ::qvcam::testing::status(503),
                   ::qvcam::testing::status(429, {{"Retry-After", "5.5"}}), ::qvcam::testing::file("x")});
  auto result = send("/c/x");
  EXPECT_EQ(drive(result, seconds(1)), 200);
  std::string text = log();
  EXPECT_THAT(text, HasSubstr("server asked us to slow down (429), waiting 60 s"));
  EXPECT_THAT(text, HasSubstr("server asked us to slow down (503), waiting 1 s"));
  EXPECT_THAT(text, HasSubstr("server asked us to slow down (503), waiting 10 s"));
  EXPECT_THAT(text, HasSubstr("server asked us to slow down (429), waiting 10 s"));
  for (const auto& r : service_.log()) EXPECT_EQ(r.path, "/c/x");
  EXPECT_EQ(service_.log().size(), 5u);
}

// A connection that ends before any answer is resent; one that drops after the answer's headers
// is an answer (its body fails when read), never sent again.
TEST_F(Pacing, TransportErrorsResentThreeTimes) {
  service_.on("/c/a", ::qvcam::testing::file("ok"));
  HangUpFront three(service_.port(), 3);
  auto via_three = client_for(three.base());
  auto result = send(*via_three, "/c/a");
  EXPECT_EQ(drive(result, seconds(2)), 200);
  std::string text = log();
  for (int i = 1; i <= 3; ++i) EXPECT_THAT(text, HasSubstr(fmt::format("; trying again ({} of 3)", i)));
  EXPECT_THAT(text, Not(HasSubstr("127.0.0.1")));  // the line never carries the address
  // One first try plus three resends makes four connections. The service still saw only one
  // request, because the dropped connections never reached it.
  EXPECT_EQ(three.connections(), 4);
  EXPECT_EQ(service_.log().size(), 1u);

  HangUpFront always(service_.port(), 100);
  auto via_always = client_for(always.base());
  auto failed = send(*via_always, "/c/b");
  EXPECT_EQ(drive(failed, seconds(2)), 0);
  // Three of these lines came from the first front and three from this one. After its third resend
  // the request gives up with 0, and the front saw exactly four connections.
  EXPECT_EQ(count(log(), "trying again"), 6u);  // no fourth line for the second request
  EXPECT_EQ(always.connections(), 4);

  Reply dropped = ::qvcam::testing::file("body");
  // The service closes once the headers are out. That still counts as an answer: it returns 200,
  // adds no resend line, and the service sees it once.
  dropped.close_after = 0;
  service_.on("/c/cut", dropped);
  auto cut = send("/c/cut");
  EXPECT_EQ(drive(cut, seconds(2)), 200);
  EXPECT_EQ(count(log(), "trying again"), 6u);
  EXPECT_EQ(service_.log().size(), 2u);
}

// A time-out is neither resent nor logged, which gives one request, status 0 and an empty log.
// Statuses 404, 500 and 416 come back as they are, with no wait and no log line.
TEST_F(Pacing, TimeOutEndsAtOnceAndOtherStatusesReturnUntouched) {
  Reply silent;
  silent.never_answer = true;
  service_.on("/c/silent", silent);
  auto result = send("/c/silent");
  EXPECT_EQ(drive(result, seconds(1)), 0);
  EXPECT_EQ(service_.log().size(), 1u);
  EXPECT_EQ(log(), "");
  for (int code : {404, 500, 416}) {
    service_.on("/c/s", ::qvcam::testing::status(code));
    auto answer = send("/c/s");
    EXPECT_EQ(drive(answer, std::chrono::milliseconds(500)), code);
  }
  EXPECT_EQ(log(), "");
}

TEST_F(Pacing, OnlyBusyFromTheStartGivesUpAfterTenMinutes) {
  service_.on("/c/busy", ::qvcam::testing::status(503));
  auto result = send("/c/busy");
  EXPECT_EQ(drive(result, seconds(10)), 0);
  std::string text = log();
  // Answers at 0, 10, …, 600 s wait; the one at 610 s gives up.
  EXPECT_EQ(count(text, "server asked us to slow down (503), waiting 10 s"), 61u);
  EXPECT_EQ(count(text,
                  "server kept asking us to slow down (503) for 10 minutes: giving up this run (what is "
                  "downloaded is kept)"),
            1u);
}

TEST_F(Pacing, FirstBusyAnswerAfterALongQuietSpellWaits) {
  // A long download (or the install's full hash) before the first refusal is not refusal time.
  service_.script("/c/y", {::qvcam::testing::file("y")});
  auto first = send("/c/y");
  EXPECT_EQ(drive(first, seconds(1)), 200);
  // 900 s pass between the two requests. Two 10 s waits and no give-up show that this quiet spell
  // is not counted toward the ten minutes of refusals.
  clock_.advance(seconds(900));
  service_.script(
      "/c/z", {::qvcam::testing::status(429), ::qvcam::testing::status(503), ::qvcam::testing::file("z")});
  auto second = send("/c/z");
  EXPECT_EQ(drive(second, seconds(10)), 200);
  EXPECT_THAT(log(), Not(HasSubstr("kept asking")));
  EXPECT_EQ(count(log(), "waiting 10 s"), 2u);
}

TEST_F(Pacing, StartsThroughOneClientAreHalfASecondApart) {
  service_.on("/c/q", ::qvcam::testing::file("q"));
  auto a = send("/c/q");
  auto b = send("/c/q");
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // One request has gone out; the other waits for its slot.
  while (service_.log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(service_.log().size(), 1u);
  // 499 ms is one short of the half-second spacing. The real 50 ms pause gives a worker that woke
  // too early time to show up in the service log.
  clock_.advance(std::chrono::milliseconds(499));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service_.log().size(), 1u);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(a.get(), 200);
  EXPECT_EQ(b.get(), 200);
  EXPECT_EQ(service_.log().size(), 2u);
}

TEST_F(Pacing, SeparateJobsDoNotSharePacing) {
  service_.on("/c/j", ::qvcam::testing::file("j"));
  http::Settings s = http_settings();
  s.ca_file = ca_.ca_file;
  auto other = service_client(service_.base(), clock_, s);
  ASSERT_TRUE(other);
  auto build = [](const ServiceClient& c) { return file_request(c.base() + "/c/j", 0); };
  // On a clock that never moves, each client's first request goes out at once.
  EXPECT_EQ(paced_send(*client_, build)->status(), 200);
  EXPECT_EQ(paced_send(**other, build)->status(), 200);
  EXPECT_EQ(service_.log().size(), 2u);
}

TEST_F(Pacing, ResumedRequestAndAServerThatIgnoresRange) {
  std::string body(1'200'000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 253);
  service_.on("/c/r", ::qvcam::testing::file(body));
  auto answer =
      paced_send(*client_, [](const ServiceClient& c) { return file_request(c.base() + "/c/r", 1'000'000); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 206);
  EXPECT_EQ(service_.log().back().range, "bytes=1000000-");
  EXPECT_TRUE(*answer->read_all() == body.substr(1'000'000));

  Reply ignoring = ::qvcam::testing::file(body);
  ignoring.honour_range = false;
  service_.on("/c/i", ignoring);
  // These paced_send calls run on the test thread with no drive loop. The clock is therefore first
  // moved past the half-second spacing; otherwise the call would sleep on a clock that nobody
  // moves.
  clock_.advance(seconds(1));
  auto whole =
      paced_send(*client_, [](const ServiceClient& c) { return file_request(c.base() + "/c/i", 1'000'000); });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status(), 200);
  // The server ignored Range and sent the whole body with 200, so SkipReader throws away the first
  // 1,000,000 bytes and the caller sees only the tail.
  SkipReader reader(std::move(whole), 1'000'000);
  EXPECT_TRUE(*reader.read_to_end() == body.substr(1'000'000));
  clock_.advance(seconds(1));
  (void)paced_send(*client_, [](const ServiceClient& c) { return file_request(c.base() + "/c/i", 0); });
  EXPECT_EQ(service_.log().back().range, std::nullopt);
}

// A body served from memory that records the size of every read.
class MemoryResponse final : public http::Response {
 public:
  explicit MemoryResponse(std::string body, std::optional<size_t> fail_at = std::nullopt)
      : body_(std::move(body)), fail_at_(fail_at) {}
  int status() const override { return 200; }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }
  // The requested size is recorded before anything else, so a failing read is recorded too. At the
  // end of the body n is 0. Once at_ reaches fail_at_, every later read returns the error.
  Result<size_t> read(char* buffer, size_t size) override {
    reads.push_back(size);
    if (fail_at_ && at_ >= *fail_at_)
      return Error{"connection reset", static_cast<int>(http::Failure::other)};
    size_t n = std::min(size, body_.size() - at_);
    std::memcpy(buffer, body_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::vector<size_t> reads;

 private:
  std::string body_;
  std::optional<size_t> fail_at_;
  std::vector<std::pair<std::string, std::string>> headers_;
  size_t at_ = 0;
};

// The 1,000,000 bytes are skipped in reads of 65,536 bytes. Fifteen of them cover 983,040 bytes, a
// read of 16,960 bytes finishes the skip, and only then comes the caller's read of 1.
TEST(Skip, DiscardsInBoundedReadsBeforeTheCallersFirstByte) {
  std::string body(1'100'000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 241);
  auto response = std::make_unique<MemoryResponse>(body);
  auto* raw = response.get();
  SkipReader reader(std::move(response), 1'000'000);
  char first;
  ASSERT_EQ(*reader.read(&first, 1), 1u);
  EXPECT_EQ(first, body[1'000'000]);
  std::vector<size_t> expected(15, 65'536);
  expected.push_back(16'960);
  expected.push_back(1);
  EXPECT_EQ(raw->reads, expected);

  SkipReader short_body(std::make_unique<MemoryResponse>(std::string(10, 'x')), 1'000'000);
  char buffer[4];
  EXPECT_EQ(*short_body.read(buffer, 4), 0u);
  SkipReader exact(std::make_unique<MemoryResponse>(std::string(10, 'x')), 8);
  EXPECT_FALSE(exact.read_exact(buffer, 4));

  // Reads fail from offset 70,000. The read at 0 ends at 65,536, the read at 65,536 still starts
  // below 70,000 and ends at 131,072, and the third read fails. skip() then reports 150,000 −
  // 131,072 = 18,928 bytes still to discard.
  SkipReader failing(std::make_unique<MemoryResponse>(std::string(200'000, 'x'), 70'000), 150'000);
  auto r = failing.read(buffer, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "connection reset");
  EXPECT_EQ(failing.skip(), 150'000u - 131'072u);
}

}  // namespace
}  // namespace qvcam::content

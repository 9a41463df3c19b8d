#pragma once
// The client towards the content and update service, and the pacing that every content-file
// request goes through: spaced starts, bounded resends after transport errors, waits when the
// service says it is busy, and a give-up when it keeps saying so.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/result.h"

namespace qvcam::content {

using std::chrono::seconds;

// "BrindlemossCam/<version>", on every request.
std::string user_agent();
// The program's client settings: 30 s to connect, 60 s per request, the test authority when set.
http::Settings http_settings();
// A new client, or "cannot start the downloader (<why>)". Any thread.
Result<std::shared_ptr<http::Client>> http_client(const http::Settings& settings = http_settings());

struct Pacing {
  std::chrono::nanoseconds min_gap = std::chrono::milliseconds(500);
  seconds busy_default_wait{10};
  seconds busy_min_wait{1};
  seconds busy_max_wait{60};
  seconds busy_give_up{600};
  seconds retry_wait{2};
  uint32_t retry_count = 3;
};

// One content job's client with its own pacing state: jobs never share pacing.
class ServiceClient {
 public:
  ServiceClient(std::string base, std::shared_ptr<http::Client> client, Clock& clock);

  const std::string& base() const { return base_; }
  http::Client& client() const { return *client_; }
  Clock& clock() const { return clock_; }
  const Pacing pacing;

 private:
  friend std::unique_ptr<http::Response> paced_send(
      ServiceClient&, const std::function<http::Request(const ServiceClient&)>&);
  std::string base_;
  std::shared_ptr<http::Client> client_;
  Clock& clock_;
  std::mutex slot_mutex_;
  MonoTime next_slot_;
  std::mutex answer_mutex_;
  MonoTime last_answer_;
  // The first 429/503 of the current run of them; cleared by any other answer.
  std::optional<MonoTime> throttled_since_;
};

// Trailing "/" removed from `base`; sends nothing. Fails with the `http_client` text.
Result<std::unique_ptr<ServiceClient>> service_client(std::string base, Clock& clock = system_clock(),
                                                      const http::Settings& settings = http_settings());

// Builds one fresh, unsent request; called again before every resend.
using RequestBuilder = std::function<http::Request(const ServiceClient&)>;

// The service's answer, or null for no answer (what happened is in the log, tag "content").
// Blocking worker thread; may block for minutes. Several threads may share one client.
std::unique_ptr<http::Response> paced_send(ServiceClient& client, const RequestBuilder& build);

// A GET of `url`, with "Range: bytes=<offset>-" when resuming.
http::Request file_request(const std::string& url, uint64_t offset);

// The wait a Retry-After value asks for, when it is a plain count of seconds.
std::optional<uint64_t> retry_after_seconds(const std::string& value);

// Reads an answer's body after discarding its first `skip` bytes, for a resumed download that
// the server answered from the start.
class SkipReader {
 public:
  static constexpr size_t kScratch = 65'536;
  SkipReader(std::unique_ptr<http::Response> response, uint64_t skip);

  // Up to `size` bytes; 0 at the end of the body.
  Result<size_t> read(char* buffer, size_t size);
  // Exactly `size` bytes, or an "unexpected end of file" error.
  Result<void> read_exact(char* buffer, size_t size);
  Result<std::string> read_to_end();
  // The rest of the body as UTF-8 text.
  Result<std::string> read_to_string();
  uint64_t skip() const { return skip_; }

 private:
  Result<bool> discard();  // false when the body ended during the discard

  std::unique_ptr<http::Response> response_;
  uint64_t skip_;
};

}  // namespace qvcam::content

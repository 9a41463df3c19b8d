/*
 * Builds the program's HTTP client and paces every request a content job sends through it.
 * service_client trims the base and wraps a new client. paced_send takes a start slot, resends
 * after a transport error a bounded number of times, and on 429 or 503 waits and asks again until
 * refusals have lasted past busy_give_up. next_slot_, last_answer_ and throttled_since_ are shared
 * by every thread sending through one ServiceClient, each under its own mutex. SkipReader drops a
 * resumed body's leading bytes before any read returns bytes.
 */
#include "content/service_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/log.h"
#include "core/version.h"
#include "content/settings.h"
#include "content/text.h"
#include "platform/text.h"

namespace qvcam::content {
namespace {

// Only these two statuses mean wait and ask again; every other status, errors included, goes back
// to the caller.
bool busy(int status) { return status == 429 || status == 503; }

}  // namespace

std::string user_agent() { return std::string("BrindlemossCam/") + core::kProgramVersion; }

http::Settings http_settings() {
  http::Settings s;
  s.user_agent = user_agent();
  s.connect_timeout = std::chrono::seconds(30);
  s.request_timeout = std::chrono::seconds(60);
  s.ca_file = test_ca_file();
  return s;
}

Result<std::shared_ptr<http::Client>> http_client(const http::Settings& settings) {
  auto client = http::make_client(settings);
  if (!client) return Error{fmt::format("cannot start the downloader ({})", client.error().text)};
  return std::move(*client);
}

// Both times start at construction: the first send goes at once, and time without a good answer
// counts from here.
ServiceClient::ServiceClient(std::string base, std::shared_ptr<http::Client> client, Clock& clock)
    : base_(std::move(base)),
      client_(std::move(client)),
      clock_(clock),
      next_slot_(clock.now()),
      last_answer_(next_slot_) {}

Result<std::unique_ptr<ServiceClient>> service_client(std::string base, Clock& clock,
                                                      const http::Settings& settings) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = http_client(settings);
  if (!client) return client.error();
  return std::make_unique<ServiceClient>(std::move(base), std::move(*client), clock);
}

// Only a plain count of seconds is accepted: a tab or printable ASCII byte, white space trimmed,
// one leading "+"; an HTTP date gives nothing. Example: " +120" gives 120.
std::optional<uint64_t> retry_after_seconds(const std::string& value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  std::string_view v = trim_white_space(value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Refuses a value that would pass UINT64_MAX instead of wrapping, checked before the multiply.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::unique_ptr<http::Response> paced_send(ServiceClient& sc, const RequestBuilder& build) {
  Clock& clock = sc.clock_;
  const Pacing& p = sc.pacing;
  for (;;) {
    // A slot: starts through one client are at least `min_gap` apart.
    {
      std::lock_guard slot(sc.slot_mutex_);
      // The sleep holds the lock, so concurrent senders queue; each takes a slot min_gap after the
      // later of now and the previous slot, e.g. two at once start 500 ms apart.
      if (clock.now() < sc.next_slot_) clock.sleep_until(sc.next_slot_);
      sc.next_slot_ = std::max(clock.now(), sc.next_slot_) + p.min_gap;
    }
    std::unique_ptr<http::Response> answer;
    for (uint32_t resends = 0;;) {
      auto sent = sc.client_->send(build(sc));
      if (sent) {
        answer = std::move(*sent);
        break;
      }
      // A timeout is never resent; other transport errors are resent up to retry_count times,
      // retry_wait apart, each with a request built anew.
      if (http::is_timeout(sent.error()) || resends >= p.retry_count) return nullptr;
      ++resends;
      log_line("content", fmt::format("connection dropped ({}); trying again ({} of {})",
                                           sent.error().text, resends, p.retry_count));
      clock.sleep_for(p.retry_wait);
    }
    int status = answer->status();
    // Any answer other than 429 or 503 counts as good and ends the current run of refusals.
    if (!busy(status)) {
      std::lock_guard lock(sc.answer_mutex_);
      sc.last_answer_ = clock.now();
      sc.throttled_since_.reset();
      return answer;
    }
    // Time without a good answer counts from the later of the last good answer and the first
    // refusal of this run of them: a long download, or a long hash before the first request,
    // is not time the service spent refusing.
    std::chrono::nanoseconds elapsed{0};
    {
      std::lock_guard lock(sc.answer_mutex_);
      MonoTime now = clock.now();
      if (!sc.throttled_since_) sc.throttled_since_ = now;
      MonoTime since = std::max(sc.last_answer_, *sc.throttled_since_);
      elapsed = std::max(now - since, std::chrono::nanoseconds(0));
    }
    // Example: last good answer at 0 s, first refusal at 300 s, now 1000 s: elapsed is 700 s, past
    // the default 600, so null is returned.
    if (elapsed > p.busy_give_up) {
      log_line(
          "content",
          fmt::format("server kept asking us to slow down ({}) for {} minutes: giving up this run (what "
                      "is downloaded is kept)",
                      status, p.busy_give_up.count() / 60));
      return nullptr;
    }
    // The header's seconds are capped at INT32_MAX, then clamped to the pacing bounds: 3600 waits
    // 60 s, no header waits 10 s.
    seconds wait = p.busy_default_wait;
    if (auto header = answer->header("Retry-After")) {
      if (auto n = retry_after_seconds(*header))
        wait = seconds(static_cast<int64_t>(std::min<uint64_t>(*n, static_cast<uint64_t>(INT32_MAX))));
    }
    wait = std::clamp(wait, p.busy_min_wait, p.busy_max_wait);
    answer.reset();
    log_line("content",
                  fmt::format("server asked us to slow down ({}), waiting {} s", status, wait.count()));
    clock.sleep_for(wait);
    // After the wait the slot is at least now, so the next send starts without a further gap
    // unless another thread holds a later slot.
    std::lock_guard slot(sc.slot_mutex_);
    sc.next_slot_ = std::max(sc.next_slot_, clock.now());
  }
}

http::Request file_request(const std::string& url, uint64_t offset) {
  http::Request r;
  r.url = url;
  // Offset 0 sends no Range header and asks for the whole body.
  if (offset > 0) r.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  return r;
}

SkipReader::SkipReader(std::unique_ptr<http::Response> response, uint64_t skip)
    : response_(std::move(response)), skip_(skip) {}

// Reads at most kScratch bytes at a time into a buffer that is thrown away; when the body ends
// first it returns false and skip_ stays above zero, so every later read reports the end.
Result<bool> SkipReader::discard() {
  if (skip_ == 0) return true;
  std::vector<char> scratch(kScratch);
  while (skip_ > 0) {
    std::fill(scratch.begin(), scratch.end(), '\0');
    auto n = response_->read(scratch.data(), static_cast<size_t>(std::min<uint64_t>(skip_, kScratch)));
    if (!n) return n.error();
    if (*n == 0) return false;
    skip_ -= *n;
  }
  return true;
}

Result<size_t> SkipReader::read(char* buffer, size_t size) {
  auto more = discard();
  if (!more) return more.error();
  if (!*more) return size_t{0};
  return response_->read(buffer, size);
}

Result<void> SkipReader::read_exact(char* buffer, size_t size) {
  while (size > 0) {
    auto n = read(buffer, size);
    if (!n) return n.error();
    // A body that ends before `size` bytes arrive is an error, not a short read.
    if (*n == 0) return Error{"failed to fill whole buffer"};
    buffer += *n;
    size -= *n;
  }
  return {};
}

Result<std::string> SkipReader::read_to_end() {
  std::string out;
  std::vector<char> buffer(kScratch);
  for (;;) {
    auto n = read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

Result<std::string> SkipReader::read_to_string() {
  auto bytes = read_to_end();
  if (!bytes) return bytes;
  // The UTF-8 check covers the whole remaining body at once, so invalid text yields no partial
  // string.
  if (!text::is_utf8(*bytes)) return Error{"stream did not contain valid UTF-8"};
  return bytes;
}

}  // namespace qvcam::content

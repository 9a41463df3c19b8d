#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/files.h"

namespace qvcam::http {
namespace {

constexpr size_t kMaxBuffered = 256 * 1024;
using Deadline = std::chrono::steady_clock::time_point;

Error failure(Failure kind, std::string text) { return Error{std::move(text), static_cast<int>(kind)}; }

Failure kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Failure::connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
      return Failure::tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return Failure::cancelled;
    default:
      return Failure::other;
  }
}

// The library's words only: its detailed message may carry the request's address.
Error transport_error(CURLcode code) { return failure(kind_of(code), curl_easy_strerror(code)); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the requests of one client share: the connection pool and the cancel flag.
struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::atomic<bool> cancelled{false};
  Settings settings;

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
}

class CurlResponse final : public Response {
 public:
  explicit CurlResponse(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~CurlResponse() override {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_list_) curl_slist_free_all(headers_list_);
  }

  Result<void> start(const Request& request) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return failure(Failure::other, "out of memory");
    const Settings& s = shared_->settings;
    curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, s.user_agent.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    // The request time-out is an idle limit kept by pump(); the library's own limit would cut off a
    // slow body that is still coming.
    if (s.transfer_limit)
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(s.transfer_limit->count()));
    // A proxy's answer to CONNECT is not the server's status and headers.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Verification is never switched off; a test run only swaps the authority it trusts.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (s.ca_file) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, s.ca_file->c_str());
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST,
                     request.method == "GET" ? nullptr : request.method.c_str());
    if (request.method == "HEAD") curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    if (request.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
    for (const auto& [name, value] : request.headers)
      headers_list_ = curl_slist_append(headers_list_, (name + ": " + value).c_str());
    if (headers_list_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_list_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlResponse::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return failure(Failure::other, "out of memory");
    // Until the final answer's status and headers are in (or the body begins, or the end).
    if (!pump(std::chrono::steady_clock::now() + s.request_timeout, true))
      return transport_error(CURLE_OPERATION_TIMEDOUT);
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    // An answer counts once its final headers are in: a body that stops after them, even before
    // its first byte, is the answer's failure, reported by the read that meets it. A failure
    // before them (no answer, a redirect that cannot be followed) is the transport's.
    if (done_ && result_ != CURLE_OK && !headers_done_ && !body_started_) return transport_error(result_);
    if (status_ == 0) return transport_error(CURLE_RECV_ERROR);
    return {};
  }

  int status() const override { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }

  Result<size_t> read(char* buffer, size_t size) override {
    if (size == 0) return size_t{0};
    if (offset_ == buffered_.size()) {
      buffered_.clear();
      offset_ = 0;
      // Bodies that arrive now land in the caller's buffer; only what does not fit is kept.
      target_ = buffer;
      target_room_ = size;
      target_filled_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      bool in_time = pump(std::chrono::steady_clock::now() + shared_->settings.request_timeout, false);
      target_ = nullptr;
      if (!in_time) return transport_error(CURLE_OPERATION_TIMEDOUT);
      if (target_filled_ > 0) return target_filled_;
    }
    if (offset_ < buffered_.size()) {
      size_t n = std::min(size, buffered_.size() - offset_);
      std::memcpy(buffer, buffered_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    if (result_ != CURLE_OK) return transport_error(result_);
    return size_t{0};
  }

 private:
  bool ready(bool headers_enough) const {
    return done_ || offset_ < buffered_.size() || target_filled_ > 0 || paused_ ||
           (headers_enough && headers_done_);
  }

  // Runs the transfer until body bytes are buffered or it has ended (or, with `headers_enough`,
  // the final answer's headers are in). The calling thread. False when nothing of that came
  // before `deadline`: the transfer is then ended as timed out.
  bool pump(Deadline deadline, bool headers_enough) {
    while (!ready(headers_enough)) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        curl_multi_remove_handle(multi_, easy_);
        done_ = true;
        result_ = CURLE_OPERATION_TIMEDOUT;
        return false;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready(headers_enough)) break;
      curl_multi_poll(multi_, nullptr, 0,
                      static_cast<int>(std::min<int64_t>(
                          std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), 100)),
                      nullptr);
    }
    return true;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlResponse*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      self->headers_.clear();  // a new answer (after a redirect or an interim one)
      auto space = line.find(' ');
      self->block_status_ =
          space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (trim(line).empty()) {
      // The end of a block: final unless interim, or a redirect the library goes on to follow.
      bool redirect = self->block_status_ >= 300 && self->block_status_ < 400 && self->header("Location");
      if (self->block_status_ >= 200 && !redirect) self->headers_done_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlResponse*>(user);
    if (self->buffered_.size() - self->offset_ >= kMaxBuffered) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again after the reader caught up
    }
    self->body_started_ = true;
    size_t n = size * count;
    if (self->target_ && self->target_filled_ < self->target_room_) {
      size_t direct = std::min(n, self->target_room_ - self->target_filled_);
      std::memcpy(self->target_ + self->target_filled_, data, direct);
      self->target_filled_ += direct;
      data += direct;
      n -= direct;
    }
    self->buffered_.append(data, n);
    return size * count;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CurlResponse*>(user)->shared_->cancelled.load() ? 1 : 0;
  }

  std::shared_ptr<Shared> shared_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_list_ = nullptr;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buffered_;
  size_t offset_ = 0;
  // The reader's buffer while a read() waits for the transfer (nothing between reads).
  char* target_ = nullptr;
  size_t target_room_ = 0;
  size_t target_filled_ = 0;
  bool paused_ = false;
  bool done_ = false;
  bool body_started_ = false;
  int block_status_ = 0;  // the status line of the header block being received
  bool headers_done_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
};

class CurlClient final : public Client {
 public:
  explicit CurlClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Result<std::unique_ptr<Response>> send(const Request& request) override {
    if (shared_->cancelled) return failure(Failure::cancelled, curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
    auto response = std::make_unique<CurlResponse>(shared_);
    if (auto started = response->start(request); !started) return started.error();
    return std::unique_ptr<Response>(std::move(response));
  }

  void cancel() override { shared_->cancelled = true; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

Failure failure_of(const Error& error) {
  if (error.code < static_cast<int>(Failure::other) || error.code > static_cast<int>(Failure::cancelled))
    return Failure::other;
  return static_cast<Failure>(error.code);
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers())
    if (iequals(key, name)) found = value;
  return found;
}

Result<std::string> Response::read_all() {
  std::string out;
  char buffer[65536];
  for (;;) {
    auto n = read(buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

Result<std::shared_ptr<Client>> make_client(const Settings& settings) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return Error{curl_easy_strerror(global)};
  if (settings.ca_file) {
    auto readable = files::read_all(*settings.ca_file);
    if (!readable) return Error{"the certificate authority file cannot be read: " + readable.error().text};
  }
  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  shared->share = curl_share_init();
  if (!shared->share) return Error{"out of memory"};
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &lock_share);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    if (CURLSHcode c = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); c != CURLSHE_OK)
      return Error{curl_share_strerror(c)};
  return std::shared_ptr<Client>(std::make_shared<CurlClient>(std::move(shared)));
}

}  // namespace qvcam::http

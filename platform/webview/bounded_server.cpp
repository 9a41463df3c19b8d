#include "platform/webview/bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/text.h"

namespace qvcam::webview {
namespace {

thread_local Exchange* current_exchange = nullptr;
// When the connection a pool thread is about to answer was taken in.
thread_local std::chrono::steady_clock::time_point accepted_at{};

constexpr size_t kReadAhead = 16 * 1024;
// How often a connection waiting for its next request looks whether the server is stopping.
constexpr int kStopCheckMs = 50;
// After an answer that left a body unread, the connection stays open this long (or until the
// client closes its side), still unread: a close with bytes unread resets it at once, and a client
// still writing its body (Node, a browser) may lose the answer before it has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);

int milliseconds(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// Milliseconds from now until `end`, at least 0 and at most `most`.
int milliseconds_until(std::chrono::steady_clock::time_point end, int most) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, most));
}

// A server's task queue: each connection on a thread of the pool, told when it was taken in.
class PoolShare final : public httplib::TaskQueue {
 public:
  PoolShare(std::shared_ptr<ConnectionPool> pool, bool own) : pool_(std::move(pool)), own_(own) {}
  void enqueue(std::function<void()> job) override {
    pool_->enqueue([job = std::move(job), at = std::chrono::steady_clock::now()] {
      accepted_at = at;
      job();
    });
  }
  // A shared pool is ended by its owner, once every server on it has stopped.
  void shutdown() override {
    if (own_) pool_->end();
  }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  bool own_;
};

// Whether `fd` is ready for `events` within `ms`.
bool ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int n = ::poll(&p, 1, ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  auto* at = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(fd, at, &length) : ::getsockname(fd, at, &length)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

// Ends our side of the connection, then waits, reading nothing, until the client ends its side
// or the time is up.
template <class Stopping>
void linger(int fd, Stopping stopping) {
  ::shutdown(fd, SHUT_WR);
  auto end = std::chrono::steady_clock::now() + kLingerTime;
  while (!stopping() && std::chrono::steady_clock::now() < end) {
    if (ready(fd, POLLRDHUP, kStopCheckMs)) return;
  }
}

}  // namespace

// One client connection: bytes read ahead are kept for the next read, the head of the request
// being answered is recorded as it is read and cut off at its bound, and writes never raise
// SIGPIPE on a peer that has gone.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return used_ < filled_ || ready(fd_, POLLIN, read_ms_); }

  bool is_writable() const override {
    if (!ready(fd_, POLLOUT, write_ms_)) return false;
    // As the server's own check: a peer that has closed or reset reads as gone.
    if (!ready(fd_, POLLIN, 0)) return true;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    Exchange* e = exchange_;
    const bool in_head = e && !e->head_done_;
    if (in_head) {
      if (e->head_.size() >= kMaxRequestHead) return -1;
      size = std::min(size, kMaxRequestHead - e->head_.size());
    }
    if (size == 0) return 0;
    ssize_t n;
    if (used_ < filled_) {
      n = static_cast<ssize_t>(std::min(size, filled_ - used_));
      std::memcpy(ptr, buffer_ + used_, static_cast<size_t>(n));
      used_ += static_cast<size_t>(n);
    } else {
      // A head's bytes come by its deadline; what came before it is still read.
      int wait = in_head ? milliseconds_until(head_deadline_, read_ms_) : read_ms_;
      if (!ready(fd_, POLLIN, wait)) {
        if (in_head && std::chrono::steady_clock::now() >= head_deadline_) late_ = true;
        return -1;
      }
      if (size >= kReadAhead) {
        n = receive(ptr, size);
      } else {
        n = receive(buffer_, kReadAhead);
        if (n > 0) {
          filled_ = static_cast<size_t>(n);
          n = static_cast<ssize_t>(std::min(size, filled_));
          std::memcpy(ptr, buffer_, static_cast<size_t>(n));
          used_ = static_cast<size_t>(n);
        }
      }
    }
    if (n > 0 && in_head) e->head_.append(ptr, static_cast<size_t>(n));
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    while (true) {
      auto n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  // Waits until `end` for the next request (or the peer's close, which its read finds), while the
  // server is not stopping.
  template <class Stopping>
  bool wait_for_request(std::chrono::steady_clock::time_point end, Stopping stopping) const {
    if (used_ < filled_) return true;
    while (!stopping()) {
      if (ready(fd_, POLLIN, kStopCheckMs)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
    }
    return false;
  }

  void answering(Exchange* e) { exchange_ = e; }
  // The head of the next request must have come by `end`.
  void head_by(std::chrono::steady_clock::time_point end) {
    head_deadline_ = end;
    late_ = false;
  }
  // Whether the head did not come by its deadline.
  bool late() const { return late_; }

 private:
  ssize_t receive(char* into, size_t size) {
    while (true) {
      auto n = ::recv(fd_, into, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  int fd_;
  int read_ms_;
  int write_ms_;
  char buffer_[kReadAhead];
  size_t used_ = 0;
  size_t filled_ = 0;
  Exchange* exchange_ = nullptr;
  std::chrono::steady_clock::time_point head_deadline_ = std::chrono::steady_clock::time_point::max();
  bool late_ = false;
};

Exchange* Exchange::current() { return current_exchange; }

std::vector<std::pair<std::string, std::string>> Exchange::header_lines() const {
  std::vector<std::pair<std::string, std::string>> lines;
  std::string_view rest = head_;
  // The request line first; then lines up to the empty one. As the server reads them, a line
  // must end in CR LF and name its header before a colon, or it is passed over.
  auto first_end = rest.find('\n');
  if (first_end == std::string_view::npos) return lines;
  rest.remove_prefix(first_end + 1);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!rest.empty()) {
    auto end = rest.find('\n');
    if (end == std::string_view::npos) break;
    auto line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.empty() || line.back() != '\r') continue;
    line.remove_suffix(1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    lines.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return lines;
}

std::optional<uint64_t> Exchange::body_length() const {
  if (transfer_encoded_ || !length_readable_) return std::nullopt;
  return length_;
}

std::optional<std::string> Exchange::read_body() {
  auto length = body_length();
  if (!length || !connection_) return std::nullopt;
  std::string body(static_cast<size_t>(*length), '\0');
  size_t got = 0;
  while (got < body.size()) {
    auto n = connection_->read(body.data() + got, body.size() - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  body_read_ = true;
  return body;
}

BoundedServer::BoundedServer() {
  // An answer whose request left bytes unread closes its connection, and says so; so does one
  // that says so itself.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    Exchange* e = Exchange::current();
    if (!e) return;
    bool unread = !e->head_done_ || (e->has_body() && !e->body_read_);
    if (!unread && res.get_header_value("Connection") != "close") return;
    res.headers.erase("Keep-Alive");
    res.headers.erase("Connection");
    res.set_header("Connection", "close");
    e->closing_ = true;
  });
  new_task_queue = [this] {
    bool own = !pool_;
    if (own) pool_ = std::make_shared<ConnectionPool>(CPPHTTPLIB_THREAD_POOL_COUNT);
    return new PoolShare(pool_, own);
  };
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  Connection connection(sock, milliseconds(read_timeout_sec_, read_timeout_usec_),
                        milliseconds(write_timeout_sec_, write_timeout_usec_));
  auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
  using Clock = std::chrono::steady_clock;
  // The first request's head is due a while after the connection came, however long it waited
  // for a thread; a later one's a while after its first byte.
  const auto first_head_due =
      (accepted_at == Clock::time_point{} ? Clock::now() : accepted_at) + kRequestHeadTime;
  accepted_at = {};
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0 && !stopping(); --left) {
    const bool first = left == keep_alive_max_count_;
    auto next_due = first ? first_head_due : Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    if (!connection.wait_for_request(next_due, stopping)) break;
    connection.head_by(first ? first_head_due : Clock::now() + kRequestHeadTime);
    Exchange exchange;
    exchange.connection_ = &connection;
    connection.answering(&exchange);
    current_exchange = &exchange;
    bool closed = false;
    ok = process_request(connection, left == 1, closed, [&exchange](httplib::Request&) {
      // The head is read whole: what follows is the body, read only when a handler asks.
      exchange.head_done_ = true;
      std::optional<uint64_t> seen;
      for (const auto& [name, value] : exchange.header_lines()) {
        if (equal_ignoring_ascii_case(name, "Transfer-Encoding")) exchange.transfer_encoded_ = true;
        if (!equal_ignoring_ascii_case(name, "Content-Length")) continue;
        uint64_t n = 0;
        auto [end, fault] = std::from_chars(value.data(), value.data() + value.size(), n);
        // Digits only, and every copy alike.
        if (value.empty() || fault != std::errc() || end != value.data() + value.size() || (seen && *seen != n))
          exchange.length_readable_ = false;
        seen = n;
        exchange.length_ = std::max(exchange.length_, n);
      }
    });
    current_exchange = nullptr;
    connection.answering(nullptr);
    // A client too slow to send its head is not waited for any longer.
    if (connection.late()) break;
    // Bytes a request left unread would be read as the next request: the connection ends here.
    bool unread = !exchange.head_done_ || (exchange.has_body() && !exchange.body_read_);
    if (unread && ok) {
      linger(sock, stopping);
      break;
    }
    if (!ok || closed || exchange.closing_) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace qvcam::webview

#pragma once
// The loopback server's HTTP layer: cpp-httplib's request handling, on connections of our own.
// The server's own connections read every request body whole before any handler runs, without a
// bound, and read a request line or header line whole however long it grows. Here nothing of a
// body is read unless the handler asks for it within a bound of its own, a request's head is
// bounded in size and in time, and a connection whose request left bytes unread is closed after
// its answer (once the client has had a moment to read it) rather than read on as the next
// request, as is one whose answer says "Connection: close" (a refusal). Handlers also see
// the header lines as they came: the server's own copy has its values percent-decoded and its
// empty ones dropped.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvcam::webview {

// The most a request's line and headers may take together. The pages' own heads are a few
// hundred bytes; the server refuses any one line over 8 KiB.
inline constexpr size_t kMaxRequestHead = 64 * 1024;
// The longest a request's line and headers may take to come, counted from the connection's start
// (its first request) or from the first byte of a later one. A page sends its head at once; a
// client that trickles it would otherwise hold a server thread for as long as it likes.
inline constexpr auto kRequestHeadTime = std::chrono::seconds(5);

class Connection;

// The request being answered on a server thread.
class Exchange {
 public:
  // The request the calling thread is answering, or null outside one.
  static Exchange* current();

  // The request line and header lines as they came.
  std::string_view head() const { return head_; }
  // Each header line's name and value as sent: nothing decoded, empty values kept, white space
  // around the value removed.
  std::vector<std::pair<std::string, std::string>> header_lines() const;

  // Whether the request comes with a body: a Content-Length above 0, or a Transfer-Encoding.
  bool has_body() const { return length_ > 0 || transfer_encoded_ || !length_readable_; }
  // Whether the body comes in chunks (a Transfer-Encoding), its length told by none.
  bool transfer_encoded() const { return transfer_encoded_; }
  // The body's length when its Content-Length gives it; none when the body comes in chunks or
  // its length cannot be read.
  std::optional<uint64_t> body_length() const;
  // Reads the whole body, which its Content-Length gives. None when the connection ends or stalls
  // before its last byte. The caller has checked the length against its bound.
  std::optional<std::string> read_body();

 private:
  friend class BoundedServer;
  friend class Connection;
  Connection* connection_ = nullptr;
  std::string head_;
  bool head_done_ = false;
  uint64_t length_ = 0;
  bool length_readable_ = true;
  bool transfer_encoded_ = false;
  bool body_read_ = false;
  bool closing_ = false;  // the answer ends the connection
};

// The threads that answer connections, each connection on one thread until it ends; shared by
// the servers of one program's addresses.
class ConnectionPool {
 public:
  explicit ConnectionPool(size_t threads) : threads_(threads) {}
  ~ConnectionPool() { end(); }
  void enqueue(std::function<void()> job) { threads_.enqueue(std::move(job)); }
  // Waits for every connection taken so far to end, then ends the threads. Once; only after
  // every server answering on the pool has stopped listening.
  void end() {
    std::call_once(ended_, [this] { threads_.shutdown(); });
  }

 private:
  httplib::ThreadPool threads_;
  std::once_flag ended_;
};

class BoundedServer : public httplib::Server {
 public:
  // Takes the post-routing handler and the task queue for itself.
  BoundedServer();

  // Answers connections on `pool`'s threads instead of threads of its own. Before listening.
  void answer_on(std::shared_ptr<ConnectionPool> pool) { pool_ = std::move(pool); }
  // Listens on `fd`, a socket already bound and listening, instead of one bound by the server.
  void listen_on(socket_t fd) { svr_sock_ = fd; }

 private:
  // Answers the requests of one connection in turn, as the server's own loop does, and closes it.
  bool process_and_close_socket(socket_t sock) override;

  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace qvcam::webview

#pragma once
// The loopback server's HTTP layer: cpp-httplib's request handling, on connections of our own.
// The server's own connections read every request body whole before any handler runs, without a
// bound, and read a request line or header line whole however long it grows. Here nothing of a
// body is read unless the handler asks for it within a bound of its own, a request's head is
// bounded, and a connection whose request left bytes unread is closed after its answer (once the
// client has had a moment to read it) rather than read on as the next request. Handlers also see
// the header lines as they came: the server's own copy has its values percent-decoded and its
// empty ones dropped.
#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvcam::webview {

// The most a request's line and headers may take together. The pages' own heads are a few
// hundred bytes; the server refuses any one line over 8 KiB.
inline constexpr size_t kMaxRequestHead = 64 * 1024;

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
};

class BoundedServer : public httplib::Server {
 public:
  // Takes the post-routing handler for itself.
  BoundedServer();

 private:
  // Answers the requests of one connection in turn, as the server's own loop does, and closes it.
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace qvcam::webview

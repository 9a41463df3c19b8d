#pragma once
// A scriptable HTTPS service on loopback for the tests of the content service, the bundle shelf
// and the updater. Its certificate comes from a certificate authority made at run time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvcam::testing {

// A certificate authority and a server certificate for "localhost" and 127.0.0.1 signed by it,
// made with the openssl command in `folder`.
struct TestCa {
  std::filesystem::path ca_file;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
TestCa make_test_ca(const std::filesystem::path& folder);

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // With a "bytes=n-" Range: 206 with the rest of the body, or 416 past its end. Off: the whole
  // body with 200, as a server that ignores Range.
  bool honour_range = true;
  // Replaces the Content-Range that an honoured Range would carry.
  std::optional<std::string> content_range;
  // Pauses between pieces of `piece` bytes of the body.
  std::chrono::milliseconds trickle{0};
  size_t piece = 1;
  // Closes the connection after this many body bytes (the declared length stays the full one).
  std::optional<size_t> close_after;
  // Sends this many body bytes, then nothing more (the connection stays open) until the
  // service stops.
  std::optional<size_t> silent_after;
  // Holds the request without any answer until the service stops.
  bool never_answer = false;
  // Runs on the service's thread once the status and headers are sent, before the first body
  // byte: a test holds the body back here until it has seen what it waits for.
  std::function<void()> before_body;
  // Answers 302 with this Location (relative to the service or absolute).
  std::optional<std::string> redirect_to;
};

inline Reply status(int code, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = code;
  r.headers = std::move(headers);
  return r;
}
inline Reply file(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

struct Logged {
  std::string method;
  std::string path;
  std::string user_agent;
  std::optional<std::string> range;
  int remote_port = 0;  // the same port means the same connection
  std::string body;     // the request's body (a POST's JSON)
};

class FakeService {
 public:
  // `ca` names the certificate the service presents.
  explicit FakeService(const TestCa& ca);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "https://localhost:<port>".
  std::string base() const;
  int port() const { return port_; }
  // Answers for a path, given in turn; the last one repeats. Unknown paths answer 404.
  void script(const std::string& path, std::vector<Reply> replies);
  void on(const std::string& path, Reply reply) { script(path, {std::move(reply)}); }
  std::vector<Logged> log() const;
  // Wakes held requests and stops serving.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// One bundle of the shelf: its entry on "/v1/bundles", its link and its file at
// "/b/<id>-<version>.qvpack".
struct Bundle {
  std::string id;
  std::string version;
  std::string file;
  std::string title = "Bundle";
  // Pauses between pieces of the file, for downloads that take a while.
  std::chrono::milliseconds trickle{0};
  size_t piece = 65'536;
};
// The list of `bundles` in order, one link answer for them all (the first one's link), and
// every file. Replaces earlier answers of those paths.
void serve_bundles(FakeService& service, const std::vector<Bundle>& bundles);
// The list entry of a bundle as the service writes it.
std::string listed_bundle(const Bundle& bundle);

}  // namespace qvcam::testing

/*
 * A test HTTPS server on a loopback port that answers each path with scripted replies and logs
 * every request. make_test_ca builds a throwaway authority and a localhost server certificate with
 * the openssl command line, and FakeService loads them into an httplib SSLServer that runs on its
 * own thread. Each request is matched by path to its script: replies are handed out in order and
 * the last one repeats. Replies can redirect, honour an open-ended Range, trickle the body, or
 * drop or stall the connection part way; every wait ends when stop() sets the shared flag and
 * wakes the condition variable.
 */
#include "tests/service/fake_service.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

namespace qvcam::testing {
namespace {

// Runs a shell command with its output discarded and throws on any non-zero status, so a failed
// certificate step stops the test at once.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

constexpr const char* kConfig = R"([req]
distinguished_name = dn
x509_extensions = ca_ext
prompt = no
[dn]
CN = Brindlemoss test authority
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
)";

// SHA-256 of the bytes as 64 lower-case hex digits, high nibble first: a byte 0x3c adds "3c".
std::string hex_digest(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Only the open-ended form "bytes=N-" is read: "bytes=100-" gives 100, while "bytes=0-99",
// "bytes=-5" or "bytes=-" give nothing, and handle then sends the whole body with the scripted
// status.
std::optional<uint64_t> range_start(const std::string& range) {
  if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
  std::string digits = range.substr(6, range.size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(digits);
}

}  // namespace

// All files go into `folder`, with paths single-quoted in the commands, and both certificates last
// two days. The server request is signed by the new authority with serial 2 and the server_ext
// extensions. Returns the authority, the server certificate and the server key.
TestCa make_test_ca(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto f = [&](const char* name) { return (folder / name).string(); };
  std::ofstream(f("ca.cnf")) << kConfig;
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509 -config '" + f("ca.cnf") + "'" + key + " -keyout '" + f("ca.key") + "' -out '" +
      f("ca.pem") + "' -days 2");
  run("openssl req -new -config '" + f("ca.cnf") + "'" + key + " -keyout '" + f("server.key") + "' -out '" +
      f("server.csr") + "' -subj /CN=localhost");
  run("openssl x509 -req -in '" + f("server.csr") + "' -CA '" + f("ca.pem") + "' -CAkey '" + f("ca.key") +
      "' -set_serial 2 -out '" + f("server.pem") + "' -days 2 -extfile '" + f("ca.cnf") +
      "' -extensions server_ext");
  return {folder / "ca.pem", folder / "server.pem", folder / "server.key"};
}

// Bodies from this size on are written from the scripted reply in pieces of kSharedPiece.
constexpr size_t kSharedBody = 1 << 20;
constexpr size_t kSharedPiece = 1 << 20;

struct FakeService::Impl {
  explicit Impl(const TestCa& ca) : server(ca.server_cert.c_str(), ca.server_key.c_str()) {}

  httplib::SSLServer server;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  // Per path, the replies in order and how many requests have come; the count keeps growing past
  // the end, and the last reply is then repeated.
  std::map<std::string, std::pair<std::vector<std::shared_ptr<const Reply>>, size_t>> scripts;
  std::vector<Logged> log;

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Range is this service's to answer (or to ignore), not the library's.
    const_cast<httplib::Request&>(req).ranges.clear();
    // The scripted reply is shared with the answer, never copied: a body of hundreds of MiB
    // would otherwise be copied for every request and charged to the client's download.
    std::shared_ptr<const Reply> shared_reply;
    {
      std::lock_guard lock(mutex);
      log.push_back({req.method, req.path, req.get_header_value("User-Agent"),
                     req.has_header("Range") ? std::optional(req.get_header_value("Range")) : std::nullopt,
                     req.remote_port, req.body});
      // A path with no script is still logged and gets 404.
      auto it = scripts.find(req.path);
      if (it == scripts.end()) {
        res.status = 404;
        return;
      }
      auto& [replies, next] = it->second;
      // With replies {a, b}, the first request gets a, the second b, and every later one b again.
      shared_reply = replies[std::min(next, replies.size() - 1)];
      ++next;
    }
    const Reply& reply = *shared_reply;
    // Holds this handler thread until stop(), so the client gets no answer; the 503 is set only as
    // the server shuts down.
    if (reply.never_answer) {
      std::unique_lock lock(mutex);
      stopped_cv.wait(lock, [&] { return stopping; });
      res.status = 503;
      return;
    }
    if (reply.redirect_to) {
      res.status = 302;
      res.set_header("Location", *reply.redirect_to);
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    size_t start = 0;  // where the answer's body begins within the reply's
    if (reply.status == 200 && reply.honour_range && req.has_header("Range")) {
      if (auto asked = range_start(req.get_header_value("Range"))) {
        if (*asked >= reply.body.size()) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(reply.body.size()));
          return;
        }
        start = static_cast<size_t>(*asked);
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                            std::to_string(reply.body.size() - 1) + "/" +
                                            std::to_string(reply.body.size()));
      }
    }
    // A scripted Content-Range replaces the computed one.
    if (reply.content_range) res.set_header("Content-Range", *reply.content_range);
    const size_t length = reply.body.size() - start;
    // Small plain replies are copied into the response. Any pacing, cut-off, hook or body of 1 MiB
    // or more goes through a content provider that reads the shared reply piece by piece.
    if (reply.trickle.count() == 0 && !reply.close_after && !reply.silent_after && !reply.before_body &&
        length < kSharedBody) {
      res.body = reply.body.substr(start);
      return;
    }
    res.set_content_provider(length, "application/octet-stream",
                             [this, shared_reply, start](size_t offset, size_t, httplib::DataSink& sink) {
                               const Reply& r = *shared_reply;
                               const std::string_view body = std::string_view(r.body).substr(start);
                               // before_body runs once, when the first piece is asked for.
                               if (offset == 0 && r.before_body) r.before_body();
                               // Offsets count within this answer's body, after any Range start,
                               // so close_after and silent_after are measured from where the
                               // answer begins.
                               if (r.close_after && offset >= *r.close_after)
                                 return false;  // drops the connection
                               // A piece is r.piece when trickling and 1 MiB otherwise, clipped to
                               // what is left and to the cut-off points. With close_after 1000 and
                               // piece 4096, the first write is 1000 bytes and the next call drops
                               // the connection.
                               size_t n =
                                   std::min(r.trickle.count() ? r.piece : kSharedPiece, body.size() - offset);
                               if (r.close_after) n = std::min(n, *r.close_after - offset);
                               // After silent_after bytes, keeps the connection open and silent
                               // until stop(), then drops it.
                               if (r.silent_after && offset >= *r.silent_after) {
                                 std::unique_lock lock(mutex);
                                 stopped_cv.wait(lock, [&] { return stopping; });
                                 return false;
                               }
                               if (r.silent_after) n = std::min(n, *r.silent_after - offset);
                               // Waits the trickle delay before each piece; a stop() during the
                               // wait ends the answer early.
                               if (r.trickle.count()) {
                                 std::unique_lock lock(mutex);
                                 if (stopped_cv.wait_for(lock, r.trickle, [&] { return stopping; }))
                                   return false;
                               }
                               return sink.write(body.data() + offset, n);
                             });
  }
};

// Throws when the certificate cannot be loaded or no loopback port is free; every GET and POST
// path goes to handle.
FakeService::FakeService(const TestCa& ca) : impl_(std::make_unique<Impl>(ca)) {
  if (!impl_->server.is_valid()) throw std::runtime_error("the test certificate cannot be loaded");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("no loopback port");
  // Set when listen returns, so the wait below also ends when the server fails to start rather
  // than never running.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  impl_->thread = std::thread([this, ended] {
    impl_->server.listen_after_bind();
    ended->store(true);
  });
  // A stop() that comes before the server runs is lost and the join would wait for ever.
  while (!impl_->server.is_running() && !ended->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  // stop() comes first so that handlers parked in a stall wait return and listen comes back; only
  // then can the thread be joined.
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The flag is set under the mutex before notify_all, so a waiter between its check and its wait
// cannot miss the wake-up.
void FakeService::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped_cv.notify_all();
  impl_->server.stop();
}

// The host is localhost, matching the server certificate's DNS name.
std::string FakeService::base() const { return "https://localhost:" + std::to_string(port_); }

// Replaces the path's replies and restarts its count at the first one; each reply is moved into a
// shared_ptr once here, so requests share it.
void FakeService::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::shared_ptr<const Reply>> shared;
  for (auto& r : replies) shared.push_back(std::make_shared<const Reply>(std::move(r)));
  impl_->scripts[path] = {std::move(shared), 0};
}

// One bundle entry of the list as JSON text: the id, version and title are pasted in as they
// stand, size and sha256 come from the file bytes, and pictures is always 1.
std::string listed_bundle(const Bundle& b) {
  return "{\"id\":\"" + b.id + "\",\"version\":\"" + b.version + "\",\"title\":\"" + b.title +
         "\",\"pictures\":1,\"size\":" + std::to_string(b.file.size()) + ",\"sha256\":\"" +
         hex_digest(b.file) + "\",\"preview\":\"/previews/" + b.id + ".png\"}";
}

// Scripts the list at /v1/bundles, a link to the first bundle's file only when there is one, and
// each bundle's file at /b/<id>-<version>.qvpack with its trickle delay and piece size.
void serve_bundles(FakeService& service, const std::vector<Bundle>& bundles) {
  std::string list = "{\"bundles\":[";
  for (size_t i = 0; i < bundles.size(); ++i) list += (i ? "," : "") + listed_bundle(bundles[i]);
  service.on("/v1/bundles", file(list + "]}"));
  if (!bundles.empty()) {
    const Bundle& first = bundles.front();
    service.on("/v1/bundles/link", file("{\"url\":\"/b/" + first.id + "-" + first.version +
                                        ".qvpack?token=1\",\"sha256\":\"" + hex_digest(first.file) + "\"}"));
  }
  for (const auto& b : bundles) {
    Reply r = file(b.file);
    r.trickle = b.trickle;
    r.piece = b.piece;
    service.on("/b/" + b.id + "-" + b.version + ".qvpack", r);
  }
}

// A copy taken under the mutex, so the log can be read while requests still arrive.
std::vector<Logged> FakeService::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

}  // namespace qvcam::testing

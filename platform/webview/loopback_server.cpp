#include "platform/webview/loopback_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/webview/bounded_server.h"

namespace qvcam::webview {
namespace {

// Event streams wake this often when idle, so a closed page is noticed and its thread freed.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Every open connection holds a server thread, also while it waits for its next request. The
// browser opens up to six connections to each of our names and keeps them open between
// requests; event streams and long calls come on names of their own ("ipc-<n>"), one connection
// each, on top.
constexpr size_t kConnectionsPerName = 6;
// A page posts every picture on one kept-alive connection. The server's own limit (five requests
// a connection) made the page open a new connection every sixth of a second.
constexpr size_t kRequestsPerConnection = 1'000'000;

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The largest event a page sends to another: room for any state one window tells another.
constexpr size_t kMaxEmitBody = 1024 * 1024;

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "ipc-<n>.localhost:<port>" with n of one to nine digits: a name of the command host that a
// page gives one long call or its event stream, so that none of them holds a connection of the
// browser's few to "ipc" that another call waits for. `suffix` is ".localhost:<port>".
bool is_own_call_name(std::string_view host, std::string_view suffix) {
  constexpr std::string_view kPrefix = "ipc-";
  if (host.size() <= kPrefix.size() + suffix.size() || !host.starts_with(kPrefix) || !host.ends_with(suffix))
    return false;
  auto digits = host.substr(kPrefix.size(), host.size() - kPrefix.size() - suffix.size());
  return digits.size() <= 9 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr const char* kKeyRefused = "invoke key missing or wrong";

// The drawing page's name: the pages draw their SVGs in a page of this origin, which the browser
// counts as another site and runs in a process of its own, so no drawing holds their thread.
constexpr const char* kDrawName = "draw";
constexpr std::string_view kDrawPage = "/draw/draw.html";

void text(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

// A request that is not let in: its connection ends with the answer, so that a client that is not
// ours holds no server thread by keeping it open.
void refuse(httplib::Response& res, int status, const std::string& body) {
  text(res, status, body);
  res.set_header("Connection", "close");
}

// A body with its type, or without one when the handler named none (no empty Content-Type).
void put_body(httplib::Response& res, std::string body, const std::string& type) {
  if (type.empty()) res.body = std::move(body);
  else res.set_content(std::move(body), type);
}

// The request's path as the page wrote it, before the query: the server's own copy is decoded.
std::string sent_path(const httplib::Request& req) { return req.target.substr(0, req.target.find('?')); }

// The request's headers as they came (nothing decoded, empty values kept), the key left out: it
// is the wire's, never a handler's.
Headers sent_headers() {
  Headers out;
  if (auto* exchange = Exchange::current()) {
    for (auto& [name, value] : exchange->header_lines()) {
      if (!equal_ignoring_ascii_case(name, kInvokeKeyHeader)) out[name] = std::move(value);
    }
  }
  return out;
}

// A socket listening on the IPv4 (127.0.0.1) or IPv6 (::1) loopback address at `port` (0: a
// free one), or the error that stopped it.
struct Listening {
  int fd = -1;
  int port = 0;
  int error = 0;
};

Listening listen_at(bool ipv6, int port) {
  Listening out;
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  // The port is ours alone: no SO_REUSEPORT, which would let another program of this account
  // listen on it beside us and take part of our pages' connections.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Answers leave at once (the accepted connections take this over): with Nagle on, a reply
  // written in parts waits for the page's delayed acknowledgement, tens of milliseconds a picture.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_storage address{};
  socklen_t length;
  if (ipv6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    out.error = errno;
    ::close(fd);
    return out;
  }
  out.fd = fd;
  out.port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return out;
}

// Listens on both loopback addresses at `port` (0: a port free on IPv4's), or on none. The
// browser asks "localhost" and its subdomains on ::1 first and our windows give every request
// there the run's key: a port whose ::1 is another program's would hand it our pages' traffic,
// key included. A machine without IPv6 loopback has nobody listening there.
std::optional<LoopbackSockets> listen_on_both(int port) {
  auto v4 = listen_at(false, port);
  if (v4.fd < 0) return std::nullopt;
  auto v6 = listen_at(true, v4.port);
  if (v6.fd < 0 && v6.error != EADDRNOTAVAIL && v6.error != EAFNOSUPPORT) {
    ::close(v4.fd);
    return std::nullopt;
  }
  return LoopbackSockets{v4.port, v4.fd, v6.fd};
}

}  // namespace

Result<LoopbackSockets> listen_on_loopback(int preferred_port) {
  std::optional<LoopbackSockets> sockets;
  if (preferred_port > 0) sockets = listen_on_both(preferred_port);
  // A free port of one address may be another's on the other: another one is tried then.
  for (int tries = 0; !sockets && tries < 100; ++tries) sockets = listen_on_both(0);
  if (!sockets) return Error{"could not open the loopback server"};
  return *sockets;
}

std::string new_invoke_key() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string key;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    key += hex;
  }
  return key;
}

struct LoopbackServer::Impl {
  Host& host;
  PageStore pages;
  std::string key;
  std::string main_page;
  std::string service_origin;
  std::shared_ptr<ConnectionPool> pool;
  // One server on each loopback address (IPv4's, and IPv6's where the machine has it), both on
  // the same port.
  std::vector<std::unique_ptr<BoundedServer>> servers;
  std::vector<std::thread> threads;
  int port = 0;  // the port the pages name
  // The ports a request may name: the pages' and, where the browser brings those to another one,
  // the port listened on. A request names one of them in its Host and the same in its Origin.
  std::vector<int> ports;
  std::set<std::string> hosts;    // "name.localhost:port", lower case
  std::set<std::string> origins;  // "http://name.localhost:port"
  // The command calls whose answers are not written yet (the server's logger hears of each
  // answer once it is written).
  std::mutex answering_mutex;
  std::condition_variable answered;
  std::set<const httplib::Request*> answering;

  Impl(Host& h, PageStore p, std::string k, std::string main)
      : host(h), pages(std::move(p)), key(std::move(k)), main_page(std::move(main)) {}

  // Hands every request of `s` to this server's screen and handlers.
  void configure(BoundedServer& s);

  std::string origin_of(const std::string& sub, int at = 0) const {
    return "http://" + (sub.empty() ? std::string() : sub + ".") +
           "localhost:" + std::to_string(at ? at : port);
  }

  // The port of ours a request's Host names, or 0.
  int named_port(const httplib::Request& req) const {
    auto h = ascii_lower(req.get_header_value("Host"));
    for (int p : ports) {
      if (h.ends_with(":" + std::to_string(p))) return p;
    }
    return 0;
  }

  // The subdomain a request is addressed to ("" for the pages, "ipc", a scheme), or nothing
  // when its Host is not ours. A call's or stream's own name ("ipc-<n>") is "ipc".
  std::optional<std::string> addressee(const httplib::Request& req) const {
    auto h = ascii_lower(req.get_header_value("Host"));
    int at = named_port(req);
    if (!at) return std::nullopt;
    if (is_own_call_name(h, ".localhost:" + std::to_string(at))) return "ipc";
    if (!hosts.count(h)) return std::nullopt;
    auto suffix = "localhost:" + std::to_string(at);
    auto sub = h.substr(0, h.size() - suffix.size());
    if (!sub.empty()) sub.pop_back();  // the dot
    return sub;
  }

  // Whether `origin` is one of ours at port `at`: a page at one port never calls the other.
  bool our_origin(const std::string& origin, int at) const {
    auto o = ascii_lower(origin);
    return origins.count(o) && o.ends_with(":" + std::to_string(at));
  }

  bool from_our_page(const std::string& referer, int at) const {
    auto r = ascii_lower(referer);
    for (const auto& o : origins) {
      if (our_origin(o, at) && (r == o || r.starts_with(o + "/"))) return true;
    }
    return false;
  }

  bool has_key_header(const httplib::Request& req) const {
    return same_secret(req.get_header_value(kInvokeKeyHeader), key);
  }
  // An event stream cannot send headers: the key may come in its address instead.
  bool has_key(const httplib::Request& req) const {
    return has_key_header(req) || same_secret(req.get_param_value("key"), key);
  }

  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!addressee(req)) {
      refuse(res, 421, "misdirected request");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Cross-site requests never reach a handler: not a page of another site, not another
    // program's page on another loopback port. Chromium counts every "*.localhost" name as a
    // site of its own, so our pages' calls to each other arrive marked "cross-site": a request
    // passes by naming one of our origins (Origin, or Referer when it carries no Origin).
    auto origin = req.get_header_value("Origin");
    if (req.has_header("Origin")) {
      if (!our_origin(origin, named_port(req))) {
        refuse(res, 403, "cross-origin request refused");
        return httplib::Server::HandlerResponse::Handled;
      }
    } else {
      auto site = ascii_lower(req.get_header_value("Sec-Fetch-Site"));
      if ((site == "cross-site" || site == "same-site") &&
          !from_our_page(req.get_header_value("Referer"), named_port(req))) {
        refuse(res, 403, "cross-site request refused");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.has_header("Origin")) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
      res.set_header("Access-Control-Expose-Headers",
                     std::string("Content-Range, Accept-Ranges, Content-Length, ") + files::kPassingFaultHeader);
    }
    // A scheme that names what it allows says so on every answer, the pre-flight's included.
    auto cors = host.scheme_cors(*addressee(req));
    if (!cors.methods.empty()) res.set_header("Access-Control-Allow-Methods", cors.methods);
    if (!cors.headers.empty()) res.set_header("Access-Control-Allow-Headers", cors.headers);
    // A pre-flight carries no key and reads nothing: it is answered here, for every name of ours.
    if (req.method == "OPTIONS") {
      res.status = 204;
      if (cors.methods.empty()) res.set_header("Access-Control-Allow-Methods", "GET, POST");
      if (cors.headers.empty() && req.has_header("Access-Control-Request-Headers"))
        res.set_header("Access-Control-Allow-Headers",
                       req.get_header_value("Access-Control-Request-Headers"));
      res.set_header("Access-Control-Max-Age", "600");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Everything but the pages' own files needs this run's key (our windows add it to every
    // request), and is refused without it before any of its body is read.
    auto sub = *addressee(req);
    if (!sub.empty() && sub != kDrawName && !(host.has_scheme(sub) ? has_key_header(req) : has_key(req))) {
      res.set_header("Cache-Control", "no-store");
      refuse(res, 403, kKeyRefused);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A body larger than its addressee takes is refused before any of it is read.
    auto* exchange = Exchange::current();
    size_t bound = body_bound(req);
    if (exchange && exchange->has_body() && bound > 0) {
      auto length = exchange->body_length();
      if (!length) {
        if (exchange->transfer_encoded()) text(res, 411, "a body must come with its length");
        else text(res, 400, "the body's length cannot be read");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (*length > bound) {
        text(res, 413, too_large(req, *length, bound));
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // The command a call names: its path as the page encoded it, decoded once.
  static std::string command_of(const httplib::Request& req) { return percent_decode(sent_path(req).substr(1)); }

  // The largest body the request's addressee takes; 0 when it takes none, so that whatever came
  // is left unread and the request is answered as bodiless.
  size_t body_bound(const httplib::Request& req) const {
    auto sub = addressee(req).value_or("");
    if (sub.empty() || sub == kDrawName) return 0;
    if (host.has_scheme(sub)) return host.scheme_body_limit(sub);
    if (req.method != "POST") return 0;
    if (req.path == "/emit") return kMaxEmitBody;
    return host.body_limit(command_of(req));
  }

  std::string too_large(const httplib::Request& req, uint64_t size, size_t bound) const {
    auto sub = addressee(req).value_or("");
    auto sizes = std::to_string(size) + " bytes, more than " + std::to_string(bound);
    if (host.has_scheme(sub)) return "the body is too large: " + sizes;
    if (req.path == "/emit") return "the event is too large: " + sizes;
    return too_large_text(command_of(req), size, bound);
  }

  // After the screen: reads the body its addressee takes, then answers.
  void take(const httplib::Request& req, httplib::Response& res) {
    auto* exchange = Exchange::current();
    if (exchange && exchange->has_body() && body_bound(req) > 0) {
      auto body = exchange->read_body();
      if (!body) return text(res, 400, "the body ended before its length");
      const_cast<httplib::Request&>(req).body = std::move(*body);
    }
    handle(req, res);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    auto sub = *addressee(req);
    if (sub.empty()) return serve_page(req, res, csp(named_port(req)));
    if (sub == kDrawName) return serve_drawing(req, res);
    if (sub == "ipc") return serve_ipc(req, res);
    // The schemes read the teacher's files and take pictures in: only a holder of this run's key
    // gets here (the screen).
    if (host.has_scheme(sub)) return serve_scheme(sub, req, res);
    text(res, 404, "not found");
  }

  // The pages' policy: scripts from the content scheme, pictures and media from the file and
  // content schemes and the service's bundle previews ("/b/"), calls to the host, the schemes
  // and the service.
  std::string csp(int at) const {
    std::string schemes;
    for (const auto& s : host.scheme_names()) schemes += " " + origin_of(s, at);
    auto ipc = origin_of("ipc", at);
    // Long calls and event streams, each on a name of its own ("ipc-<n>"); the server refuses
    // every other name.
    auto calls = "http://*.localhost:" + std::to_string(at);
    auto content = origin_of("qvcontent", at);
    auto file = origin_of("qvfile", at);
    auto previews = service_origin.empty() ? "" : " " + service_origin + "/b/";
    auto draw = origin_of(kDrawName, at);
    auto service = service_origin.empty() ? "" : " " + service_origin;
    // blob: in connect-src: the picture road reads the bytes of the page's own object addresses.
    return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' " + content +
           "; img-src 'self' data: blob: " + file + " " + content + previews +
           "; style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; connect-src 'self' blob: " + ipc +
           schemes + " " + calls + service + " http://127.0.0.1:8799; worker-src 'self' blob: " + content +
           "; media-src 'self' blob: mediastream: " + file + " " + content + "; font-src 'self' data:" + schemes +
           "; frame-src " + draw;
  }

  // The drawing page and its scripts, nothing else of the pages: it draws the pictures handed to
  // it (as object addresses of its own) and may be framed by our pages only.
  void serve_drawing(const httplib::Request& req, httplib::Response& res) {
    auto path = percent_decode(sent_path(req));
    if ((path != kDrawPage && !path.starts_with("/assets/")) || path.find("..") != std::string::npos)
      return text(res, 404, "not found");
    int at = named_port(req);
    serve_page(req, res,
               "default-src 'none'; script-src 'self'; img-src blob:; frame-ancestors " + origin_of("", at));
  }

  void serve_page(const httplib::Request& req, httplib::Response& res, const std::string& policy) {
    if (req.method != "GET" && req.method != "HEAD") return text(res, 405, "method not allowed");
    auto path = percent_decode(sent_path(req));
    auto file = pages.find(path == "/" ? main_page : path);
    if (!file) return text(res, 404, "not found");
    if (file->content_type.starts_with("text/html"))
      res.set_header("Content-Security-Policy", policy);
    res.set_header("Cache-Control", "no-cache");
    bool send_packed = file->gzip && !req.has_header("Range") &&
                       req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
    if (send_packed) {
      // Sent as stored; a length-known provider keeps the server from compressing it again.
      auto bytes = std::make_shared<std::string>(std::move(file->bytes));
      res.set_header("Content-Encoding", "gzip");
      res.set_content_provider(bytes->size(), file->content_type,
                               [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes->data() + offset, length);
                               });
      return;
    }
    if (file->gzip) {
      auto plain = gunzip(file->bytes);
      if (!plain) return text(res, 500, "damaged page");
      file->bytes = std::move(*plain);
    }
    res.set_content(std::move(file->bytes), file->content_type);
  }

  void serve_ipc(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (req.method == "GET" && req.path == "/events") return serve_events(req, res);
    if (req.method == "GET" && req.path == "/env") {
      auto w = host.window(req.get_param_value("window"));
      if (!w) return text(res, 404, "no such window");
      return res.set_content(w->env_script, "text/javascript; charset=utf-8");
    }
    if (req.method != "POST") return text(res, 405, "method not allowed");
    if (req.path == "/emit") return serve_emit(req, res);

    {
      std::lock_guard lock(answering_mutex);
      answering.insert(&req);
    }
    Call call;
    call.command = command_of(req);
    call.window = req.get_header_value(kWindowHeader);
    call.raw = ascii_lower(req.get_header_value("Content-Type")).starts_with("application/octet-stream");
    call.body = std::move(const_cast<httplib::Request&>(req).body);
    call.headers = sent_headers();
    Reply reply = host.dispatch(std::move(call)).get();
    switch (reply.kind) {
      case Reply::Kind::value:
        return res.set_content(reply.value.dump(), "application/json");
      case Reply::Kind::bytes:
        return res.set_content(std::move(reply.bytes), "application/octet-stream");
      case Reply::Kind::error:
        return text(res, 422, reply.error);
      case Reply::Kind::not_found:
        return text(res, 404, reply.error);
    }
  }

  void serve_emit(const httplib::Request& req, httplib::Response& res) {
    // Refused before parsing: the payload is copied and written out level by level.
    if (json_nested_deeper_than(req.body)) return text(res, 400, "event " + json_too_deep_text());
    Json msg;
    try {
      msg = parse_json(req.body);
    } catch (const std::exception&) {
      msg = nullptr;
    }
    if (!msg.is_object() || !msg.contains("event") || !msg["event"].is_string())
      return text(res, 400, "expected {\"event\", \"payload\", \"target\"?}");
    Json payload = msg.value("payload", Json(nullptr));
    if (msg.contains("target") && msg["target"].is_string())
      host.emit_to(msg["target"].get<std::string>(), msg["event"].get<std::string>(), payload);
    else
      host.emit(msg["event"].get<std::string>(), payload);
    res.status = 204;
  }

  void serve_events(const httplib::Request& req, httplib::Response& res) {
    auto queue = host.subscribe(req.get_param_value("window"));
    auto opened = std::make_shared<bool>(false);
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [queue, opened](size_t, httplib::DataSink& sink) {
          if (!*opened) {
            *opened = true;
            return sink.write(": open\n\n", 8);
          }
          auto events = queue->take(kKeepAlive);
          if (queue->closed()) {
            sink.done();
            return true;
          }
          if (events.empty()) return sink.write(": keep-alive\n\n", 14);
          std::string out;
          for (const auto& e : events) out += "event: " + e.name + "\ndata: " + e.data + "\n\n";
          return sink.write(out.data(), out.size());
        },
        [this, queue](bool) { host.unsubscribe(queue); });
  }

  void serve_scheme(const std::string& scheme, const httplib::Request& req, httplib::Response& res) {
    SchemeRequest sr;
    sr.method = req.method;
    // The path as the page wrote it: a handler decodes it once, so a name holding "%41" stays
    // "%41" (the server's own decoded copy would be decoded a second time).
    auto q = req.target.find('?');
    sr.path = req.target.substr(0, q);
    if (q != std::string::npos) sr.query = req.target.substr(q + 1);
    sr.headers = sent_headers();
    // Moved, not copied: a posted picture is 1.38 MB and nothing reads the server's copy after this.
    sr.body = std::move(const_cast<httplib::Request&>(req).body);
    SchemeResponse out = host.serve_scheme(scheme, sr);
    for (const auto& [name, value] : out.headers) {
      // Cross-origin answers name our page's origin (set by `screen`), never "*"; headers the
      // server already set are not doubled.
      auto lower = ascii_lower(name);
      if (lower == "access-control-allow-origin") continue;
      if (lower == "access-control-expose-headers" && res.has_header(name)) {
        // A handler's own answer headers join the ones every cross-origin answer exposes.
        auto merged = res.get_header_value(name) + ", " + value;
        res.headers.erase(name);
        res.set_header(name, merged);
        continue;
      }
      if (res.has_header(name)) continue;
      res.set_header(name, value);
    }
    // Only an answer the server cuts says it serves ranges; a handler that does its own says so.
    if (!out.ranges_done && !res.has_header("Accept-Ranges")) res.set_header("Accept-Ranges", "bytes");
    // Ranges are cut here, by the one range reader, never by the server's own rule: its parts
    // were not clamped to the size and its lists became multipart answers with a size of 0.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (out.ranges_done || out.status == 206) {
      // The handler read the Range header itself: its answer goes out unchanged.
      res.status = out.status;
      if (!out.file) return put_body(res, std::move(out.body), out.content_type);
    }
    uint64_t total = out.body.size();
    std::shared_ptr<files::Reader> in;
    if (out.file) {
      // Opened once, without waiting, and sent only when that one open found a regular file:
      // an entry swapped for a pipe after the handler looked would otherwise hold the request.
      auto opened = files::open_read(*out.file);
      // Gone since the handler looked: its not-found answer, empty; there but not readable now:
      // the reason, so that a page never takes it for a missing file.
      if (!opened) {
        if (files::nothing_there(opened.error())) {
          res.status = 404;
          return;
        }
        res.status = 403;
        if (files::passing_fault(opened.error())) res.set_header(files::kPassingFaultHeader, "1");
        return put_body(res, files::unreadable_reason(opened.error()), "text/plain; charset=utf-8");
      }
      in = std::make_shared<files::Reader>(std::move(*opened));
      total = in->size();
    }
    ByteRange part{out.status, 0, total};
    if (!out.ranges_done && out.status == 200 && req.has_header("Range")) {
      part = parse_byte_range(req.get_header_value("Range"), total);
      if (part.status == 206) res.set_header("Content-Range", content_range_of(part, total));
    }
    res.status = part.status;
    // An empty file goes out as an empty body: a provider of no bytes would send no length.
    if (in && part.length == 0) return put_body(res, std::string(), out.content_type);
    if (!in) {
      if (part.length != total)
        out.body = out.body.substr(static_cast<size_t>(part.first), static_cast<size_t>(part.length));
      return put_body(res, std::move(out.body), out.content_type);
    }
    const uint64_t first = part.first;
    res.set_content_provider(static_cast<size_t>(part.length), out.content_type,
                             [in, first](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> chunk(std::min<size_t>(length, 1 << 20));
                               auto n = in->read_at(first + offset, chunk.data(), chunk.size());
                               return n && *n > 0 && sink.write(chunk.data(), *n);
                             });
  }
};

LoopbackServer::LoopbackServer(Host& host, PageStore pages, std::string invoke_key, std::string main_page)
    : impl_(std::make_unique<Impl>(host, std::move(pages), std::move(invoke_key), std::move(main_page))) {}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::allow_service(std::string origin) {
  while (origin.ends_with('/')) origin.pop_back();
  impl_->service_origin = std::move(origin);
}

Result<int> LoopbackServer::start(int preferred_port) {
  auto sockets = listen_on_loopback(preferred_port);
  if (!sockets) return sockets.error();
  return serve(*sockets);
}

Result<int> LoopbackServer::serve(LoopbackSockets sockets, int page_port) {
  // The pages, the drawing page, "ipc" and each scheme.
  const size_t our_names = 3 + impl_->host.scheme_names().size();
  // One pool for both addresses: the browser may reach us on either.
  impl_->pool =
      std::make_shared<ConnectionPool>(kConnectionsPerName * our_names + kStreamsAndLongCallsAtOnce);
  for (int fd : {sockets.v4, sockets.v6}) {
    if (fd < 0) continue;
    impl_->servers.push_back(std::make_unique<BoundedServer>());
    impl_->configure(*impl_->servers.back());
    impl_->servers.back()->listen_on(fd);
  }
  const int port = page_port > 0 ? page_port : sockets.port;
  port_ = impl_->port = port;
  listening_port_ = sockets.port;
  impl_->ports = {port};
  if (sockets.port != port) impl_->ports.push_back(sockets.port);
  auto names = std::vector<std::string>{"", kDrawName, "ipc"};
  for (const auto& n : impl_->host.scheme_names()) names.push_back(n);
  for (int at : impl_->ports) {
    for (const auto& n : names) {
      impl_->hosts.insert((n.empty() ? "" : n + ".") + "localhost:" + std::to_string(at));
      impl_->origins.insert(impl_->origin_of(n, at));
    }
  }
  for (auto& server : impl_->servers) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    impl_->threads.emplace_back([s = server.get(), ended] {
      s->listen_after_bind();
      ended->store(true);
    });
    // A stop() that comes before the server runs is lost and the join would wait for ever.
    while (!server->is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

void LoopbackServer::Impl::configure(BoundedServer& s) {
  s.answer_on(pool);
  s.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(answering_mutex);
    if (answering.erase(&req) > 0) answered.notify_all();
  });
  s.set_keep_alive_max_count(kRequestsPerConnection);
  using R = httplib::Server::HandlerResponse;
  // Every request, whatever its method, is screened, then given the body its addressee takes
  // (read here, never by the server) and answered: the server's own routing never runs.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (screen(req, res) == R::Unhandled) take(req, res);
    return R::Handled;
  });
  // A client that waits to be told to go on before it sends its body hears a refusal instead.
  s.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    httplib::Response refusal;
    if (screen(req, refusal) == R::Unhandled) return 100;
    res = std::move(refusal);
    return res.status;
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    text(res, 500, "internal error");
  });
  // The server refuses a Range header that its own parser cannot read (another unit, a reversed
  // or too large number) with a bare 416 before anything of ours runs: nothing ever passed our
  // screen then. Such a GET is screened and served after all, and the scheme's range reader
  // decides what the header asks for (HTTP ignores a range it cannot read).
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
        if (res.status != 416 || res.has_header("X-Content-Type-Options") || req.method != "GET")
          return R::Unhandled;
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = 200;
        try {
          if (screen(req, res) == R::Unhandled) handle(req, res);
        } catch (const std::exception&) {
          text(res, 500, "internal error");
        }
        return R::Handled;
      }));
}

void LoopbackServer::stop() {
  if (!impl_ || impl_->threads.empty()) return;
  impl_->host.close_events();
  for (auto& server : impl_->servers) server->stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  impl_->pool->end();
}

bool LoopbackServer::answers_written_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->answering_mutex);
  return impl_->answered.wait_for(lock, limit, [this] { return impl_->answering.empty(); });
}

std::string LoopbackServer::origin(const std::string& sub) const { return impl_->origin_of(sub); }

}  // namespace qvcam::webview

#pragma once
// The loopback server that carries the pages' traffic to the host:
//   http://localhost:<port>/...           the program's pages
//   POST http://ipc.localhost:<port>/<c>  command c (header Qvcam-Invoke-Key)
//   GET  http://ipc.localhost:<port>/events?window=<label>&key=<key>   server-sent events
//   POST http://ipc.localhost:<port>/emit  {"event","payload","target"?}
//   GET  http://ipc.localhost:<port>/env?window=<label>   the window's environment script
//   http://<scheme>.localhost:<port>/...  the scheme's handler
// "ipc-<n>.localhost:<port>" (n of one to nine digits) answers exactly as "ipc": a page sends its
// event stream and each long call there, on a name of its own, so that they never hold the few
// connections the browser opens to one name, which the windows' other calls need.
// Only our own pages get in: loopback only (127.0.0.1 and ::1 at the same port, so that no other
// program takes what the browser sends to ::1 first), our Host names only (421), the invoke key
// on IPC and on every scheme request (403; the "Qvcam-Invoke-Key" header, which our windows add
// to every request), no cross-site requests (403), CORS for our own origins only; a refused
// request ends its connection. Pre-flights and the pages' own files need no key. The key is never
// logged. A request is screened before any of its body is read, and a body is read only up to
// what its command or scheme takes (413 past it). Handlers see the command name and the header
// values as the page sent them, decoded no further.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/result.h"
#include "platform/webview/host.h"
#include "platform/webview/pages.h"

namespace qvcam::webview {

inline constexpr const char* kInvokeKeyHeader = "Qvcam-Invoke-Key";
inline constexpr const char* kWindowHeader = "Qvcam-Window";
// Event streams and long calls the server carries at once, each on a connection of its own, on
// top of the browser's kept-open connections to each of our names.
inline constexpr size_t kStreamsAndLongCallsAtOnce = 64;

// 32 random bytes as 64 hexadecimal digits, from the system's random source.
std::string new_invoke_key();

// Both loopback addresses listening at one port, not served yet: a start that must know its port
// before anything else of it runs (the browser's switches) listens first and serves later.
struct LoopbackSockets {
  int port = 0;
  int v4 = -1;
  int v6 = -1;  // -1 on a machine without IPv6 loopback
};

// Listens on 127.0.0.1 and ::1 (where the machine has IPv6 loopback), both at `preferred_port`
// when it is free on both, else at a port free on both.
Result<LoopbackSockets> listen_on_loopback(int preferred_port = 0);

class LoopbackServer {
 public:
  // `main_page` is the path served for "/".
  LoopbackServer(Host& host, PageStore pages, std::string invoke_key, std::string main_page);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The content and update service's origin: the pages may call it and show its bundle previews
  // (its "/b/" path). Before start().
  void allow_service(std::string origin);
  // Listens as listen_on_loopback does and serves on threads of its own. Returns the port.
  Result<int> start(int preferred_port = 0);
  // Serves on `sockets`, on threads of its own. The pages name `page_port` (0: the sockets' own)
  // in their addresses, and the browser brings what they send there to the sockets' port: their
  // origin, and what the browser keeps for it, stays the same from run to run whatever port is
  // free. Requests may name either port, each with origins of its own port only. Returns the
  // pages' port.
  Result<int> serve(LoopbackSockets sockets, int page_port = 0);
  // Closes event streams and stops serving. Any thread but a server thread.
  void stop();
  // Waits at most `limit` until every command call taken so far has its answer written: at the
  // process's end the call that ended it (quit, restart) still hears back. Answers whether they
  // all went out in time. Any thread but a server thread.
  bool answers_written_within(std::chrono::milliseconds limit);
  // The port the pages name, and the one listened on.
  int port() const { return port_; }
  int listening_port() const { return listening_port_; }
  // "http://localhost:<port>" or "http://<sub>.localhost:<port>".
  std::string origin(const std::string& sub = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  int listening_port_ = 0;
};

}  // namespace qvcam::webview

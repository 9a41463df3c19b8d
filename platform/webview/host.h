#pragma once
// The host core of the web-view framework: commands, managed state, events, schemes and the
// window registry. Plain C++ with no GUI and no transport: the loopback server carries pages'
// requests to it and the window shell shows its windows.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvcam::webview {

// Order-keeping: a result's members reach the page in the order its handler built them.
using Json = nlohmann::ordered_json;

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Request headers, names compared without regard to letter case.
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

// JSON from a page nested deeper than this is refused before it is parsed: reading, copying and
// writing a JSON value recurse once per level, and a few thousand levels overflow a thread's stack.
inline constexpr size_t kMaxJsonDepth = 64;
// Whether JSON text opens more than `limit` arrays and objects inside each other (brackets in
// strings do not count). Reads the text once, without parsing it.
bool json_nested_deeper_than(std::string_view text, size_t limit = kMaxJsonDepth);
// The refusal's text: "nested deeper than 64 levels".
std::string json_too_deep_text();

// JSON text as an order-keeping value, its members in the order the text gives them (a name
// given twice keeps its first place and its last value), in time proportional to the text: the
// order-keeping object finds a member by a linear search, so the library's own reader costs the
// square of an object's member count. Check the depth first (json_nested_deeper_than). Throws
// std::exception with the library's parse error text.
Json parse_json(std::string_view text);

// One command call from a page.
struct Call {
  std::string command;
  std::string window;   // label of the calling window; empty when unknown
  bool raw = false;     // the body is raw bytes rather than a JSON argument object
  std::string body;     // raw bytes, or the JSON text of the arguments
  Headers headers;
};

// A handler's bytes answer, told apart from a JSON text answer.
struct RawBytes {
  std::string bytes;
};

struct Reply {
  enum class Kind { value, bytes, error, not_found };
  Kind kind = Kind::value;
  Json value;          // Kind::value
  std::string bytes;   // Kind::bytes
  std::string error;   // Kind::error and Kind::not_found: the text the page receives

  static Reply of(Json v) { return {Kind::value, std::move(v), {}, {}}; }
  static Reply raw(std::string b) { return {Kind::bytes, nullptr, std::move(b), {}}; }
  static Reply fail(std::string text) { return {Kind::error, nullptr, {}, std::move(text)}; }
  static Reply not_found(const std::string& command);
};

// The largest body of a command whose row names no bound of its own: room for the names, paths,
// labels, flags and short texts such arguments carry, every character escaped.
inline constexpr size_t kDefaultMaxBody = 1024 * 1024;

// The refusal of a body larger than `limit` sent to `command`.
std::string too_large_text(const std::string& command, uint64_t size, size_t limit);

// Where a command's handler runs.
enum class Runs {
  inline_work,  // on the event-loop thread, work done by the dispatcher itself
  sync,         // on the event-loop thread, one call at a time in arrival order
  async,        // on the asynchronous pool, side by side with other commands
  blocking,     // on the blocking pool: file moves, downloads, scripts, devices
};

class Host;

// What a handler sees of its call: the call itself with its parsed arguments, and the host for
// state, events and windows.
struct CallContext {
  Host& host;
  const Call& call;
  const Json& args;  // the argument object (empty object for raw-body calls)
};

struct Command {
  std::string name;
  Runs runs = Runs::sync;
  bool raw_body = false;
  // A raw-body command that refuses a JSON body itself, after its header checks.
  bool takes_json_body = false;
  std::function<Reply(CallContext&)> run;
  // The largest body the command reads. A larger one is refused before any of it is read.
  size_t max_body = kDefaultMaxBody;
};

// `c` with its body bounded to `bytes`.
inline Command bounded(Command c, size_t bytes) {
  c.max_body = bytes;
  return c;
}

// The event-loop thread of the program: the Qt main thread, or a plain loop when headless.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `task` on the loop's thread, after every task posted before it. Any thread.
  virtual void post(std::function<void()> task) = 0;
};

// A plain loop that the headless program runs on its main thread.
class QueueLoop final : public MainLoop {
 public:
  void post(std::function<void()> task) override;
  // Runs posted tasks until quit(). Main thread only.
  void run();
  void quit();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
};

// Fixed-size pool of worker threads.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void post(std::function<void()> task);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One page's subscription to events (one per open event stream).
class EventQueue {
 public:
  struct Event {
    std::string name;
    std::string data;  // compact JSON of the payload
  };
  explicit EventQueue(std::string window) : window_(std::move(window)) {}
  const std::string& window() const { return window_; }
  void push(Event e);
  // Waits until events arrive, the queue is closed or `timeout` passes; takes what is there.
  std::vector<Event> take(std::chrono::milliseconds timeout);
  void close();
  bool closed() const;

 private:
  std::string window_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> events_;
  bool closed_ = false;
};

struct SchemeRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // from the first "/", without the query, still percent-encoded
  std::string query;   // after "?", still percent-encoded
  Headers headers;
  std::string body;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  Headers headers;
  std::string body;
  // When set, the answer is this file's bytes (read as needed) instead of `body`.
  std::optional<std::string> file;
  // The handler read the Range header itself, or serves no ranges: status, headers and bytes go
  // out unchanged.
  bool ranges_done = false;
};

// A scheme handler answers one request. Byte ranges are applied to its answer by the host.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// What a scheme's cross-origin answers allow, on every answer and its pre-flight; empty texts
// keep the server's own (the methods GET and POST, the headers the pre-flight asks for). The
// allowed origin is always the asking page's own, never "*".
struct SchemeCors {
  std::string methods;
  std::string headers;
};

enum class SchemeRuns {
  event_loop,  // synchronously on the event-loop thread
  own_thread,  // on a thread of its own per request
};

// The slice of a `total`-byte answer that a Range header asks for.
struct ByteRange {
  int status = 200;  // 200 whole answer, 206 a part, 416 unsatisfiable
  uint64_t first = 0;
  uint64_t length = 0;
};
// The one range reader of every scheme: plain text (visible ASCII, spaces and tabs) beginning
// with "bytes=" (exact case); the start is read up to the first "-" (empty or unreadable: 0), the
// end after it (empty or unreadable: the last byte), clamped to the size; "bytes=-n" asks for the
// last n bytes, so a list is served from its first start to the end. Whatever cannot be served
// (a range outside the answer, another unit) serves the whole answer: never an error status.
ByteRange parse_byte_range(const std::string& range_header, uint64_t total);
// The Content-Range value of a part.
std::string content_range_of(const ByteRange& range, uint64_t total);

// True when a page at `requester` (an origin or address) is one of ours at `own_origin`
// ("http://localhost:<port>"): exactly, or followed by "/" and a path.
bool grants_media_permission(const std::string& requester, const std::string& own_origin);

struct Window {
  std::string label;
  std::string page;        // the page name it shows ("app", "bar", ...)
  std::string url_path;    // path of its page on the program's origin
  std::string env_script;  // run before the page's own scripts on every load
};

class Host {
 public:
  Host(MainLoop& loop, std::vector<Command> table, size_t async_threads = 4, size_t blocking_threads = 16);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // --- managed state: one object per type for the life of the host ---
  // Set-up only (before the server starts).
  template <class T>
  void manage(std::shared_ptr<T> object) {
    state_[std::type_index(typeid(T))] = std::move(object);
  }
  // The managed object of type T, or null. Any thread.
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // --- commands ---
  // Reads the call's arguments on the calling thread, then runs it on its command's thread; the
  // future holds the reply. One window's event-loop calls run in the order they came in. Any thread.
  std::future<Reply> dispatch(Call call);
  bool knows(const std::string& command) const { return commands_.count(command) != 0; }
  // The largest body `command` takes; 0 for a command not in the table.
  size_t body_limit(const std::string& command) const;

  // --- events ---
  // To every open page, or to the pages of one window. Any thread.
  void emit(const std::string& event, const Json& payload = nullptr);
  // Answers whether an open stream of that window took it.
  bool emit_to(const std::string& window, const std::string& event, const Json& payload = nullptr);
  // As emit_to, and a stream of that window opened later (a page reloading at that moment) takes
  // it too, first: for the program's end, which a page must hear whenever it comes back.
  bool emit_lasting(const std::string& window, const std::string& event, const Json& payload = nullptr);
  // The emitter a handler passes to subsystems that report progress.
  std::function<void(const std::string&, const Json&)> emitter();
  std::shared_ptr<EventQueue> subscribe(const std::string& window);
  void unsubscribe(const std::shared_ptr<EventQueue>& queue);

  // --- schemes: served on http://<name>.localhost:<port>/ ---
  // `max_body`: the largest body the handler takes; with 0 it takes none and sees every request
  // as bodiless, whatever came. Set-up only.
  void register_scheme(const std::string& name, SchemeRuns runs, SchemeHandler handler, SchemeCors cors = {},
                       size_t max_body = 0);
  bool has_scheme(const std::string& name) const { return schemes_.count(name) != 0; }
  SchemeCors scheme_cors(const std::string& name) const;
  size_t scheme_body_limit(const std::string& name) const;
  std::vector<std::string> scheme_names() const;
  // Runs the scheme's handler on its thread. Any thread.
  SchemeResponse serve_scheme(const std::string& name, const SchemeRequest& request);

  // --- windows ---
  void add_window(Window window);
  std::optional<Window> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;

  // --- threads ---
  MainLoop& main_loop() { return loop_; }
  // Runs `work` on the blocking pool; for async handlers that wait on files, scripts or devices.
  template <class F>
  auto run_blocking(F work) -> std::future<decltype(work())> {
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto future = task->get_future();
    blocking_.post([task] { (*task)(); });
    return future;
  }
  // Closes every event stream (at shutdown). Any thread.
  void close_events();

 private:
  // An event-loop call of one window, queued as it arrives and posted once it and every call
  // of that window before it have been read.
  struct LoopTurn {
    std::function<void()> work;  // empty for a call refused while read
    bool ready = false;
  };
  std::shared_ptr<LoopTurn> queue_turn(const std::string& window);
  void take_turn(const std::string& window, const std::shared_ptr<LoopTurn>& turn, std::function<void()> work);

  MainLoop& loop_;
  std::unordered_map<std::string, Command> commands_;
  std::mutex turns_mutex_;
  std::map<std::string, std::deque<std::shared_ptr<LoopTurn>>> turns_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  struct Scheme {
    SchemeRuns runs;
    SchemeHandler handler;
    SchemeCors cors;
    size_t max_body = 0;
  };
  std::map<std::string, Scheme> schemes_;
  mutable std::mutex windows_mutex_;
  std::map<std::string, Window> windows_;
  std::mutex events_mutex_;
  std::vector<std::shared_ptr<EventQueue>> queues_;
  std::map<std::string, std::vector<EventQueue::Event>> lasting_;  // by window
  // To the open streams of `window`; events_mutex_ held.
  bool push_to(const std::string& window, const EventQueue::Event& e);
  WorkerPool async_;
  WorkerPool blocking_;
};

}  // namespace qvcam::webview

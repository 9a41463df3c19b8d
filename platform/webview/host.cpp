/*
 * Implements the host core: an order-keeping JSON reader driven by parser events, a queue loop and
 * worker pools, per-stream event queues, Range header reading, and the Host that routes page
 * calls. dispatch looks up the command, bounds the body and reads the arguments on the caller's
 * thread. Event-loop commands then pass through per-window turns, so they reach MainLoop in
 * arrival order, while other commands go to the async or blocking pool. Each event is dumped to
 * text once and pushed to every matching EventQueue under events_mutex_, and lasting events are
 * replayed into later subscriptions of their window.
 */
#include "platform/webview/host.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_map>
#include <variant>

#include "platform/json_depth.h"
#include "platform/webview/command.h"

namespace qvcam::webview {

// Lowers each byte, as unsigned char so bytes above 0x7F stay defined for tolower, so
// "Content-Type" and "content-type" are one key; a prefix sorts before the longer name.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

Reply Reply::not_found(const std::string& command) {
  return {Kind::not_found, nullptr, {}, "Command " + command + " not found"};
}

// For example ("save", 2000000, 1048576) gives "the arguments of save are too large: 2000000
// bytes, more than 1048576".
std::string too_large_text(const std::string& command, uint64_t size, size_t limit) {
  return "the arguments of " + command + " are too large: " + std::to_string(size) + " bytes, more than " +
         std::to_string(limit);
}

bool json_nested_deeper_than(std::string_view text, size_t limit) { return json_nesting_exceeds(text, limit); }

std::string json_too_deep_text() { return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

namespace {

// Carries the builder's error text so parse_json's caller reads the library's message through
// what().
class ParseFailed final : public std::exception {
 public:
  explicit ParseFailed(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Builds the value event by event. An open object keeps its members' places by name; only the
// innermost open containers are held, and a container never grows while a child of it is open,
// so the pointers stay valid.
class OrderedBuilder final : public nlohmann::json_sax<Json> {
 public:
  // The finished value; a top-level scalar or container lands here directly because no container
  // is open then.
  Json root;
  // Set only by parse_error; empty after a successful parse.
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  // Holds the name until its value's event arrives; an inner object's keys overwrite it only after
  // the outer member has already been placed.
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  // Returning false stops sax_parse, which then returns false, so parse_json throws with this
  // text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // value points into root or into the parent's storage; places maps each member name to its index
  // in the object's vector, which keeps lookups constant-time.
  struct Open {
    Json* value;
    std::unordered_map<std::string, size_t> places;  // an object's member names
  };

  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  // Returns the address of the stored value so open can keep filling it. A repeated name keeps its
  // first index and takes the new value: {"a":1,"b":2,"a":3} becomes a:3, b:2.
  Json* place(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      auto& items = parent.value->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = parent.value->get_ref<Json::object_t&>();
    // Records the index the member is about to take (members.size()) only when the name is new;
    // otherwise `at` holds the earlier place.
    auto [at, added] = parent.places.try_emplace(key_, members.size());
    if (!added) {
      // The order-keeping object is a vector of pairs, so the stored index reaches the member
      // directly.
      auto member = members.begin() + static_cast<std::ptrdiff_t>(at->second);
      member->second = std::move(v);
      return &member->second;
    }
    members.emplace_back(key_, std::move(v));
    return &members.back().second;
  }
  // The empty container is placed in its parent first, then becomes the innermost open container,
  // so the events that follow fill it.
  bool open(Json container) {
    open_.push_back({place(std::move(container)), {}});
    return true;
  }
  // The parent is innermost again; it did not grow while the child was open, so its pointer is
  // still valid.
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Open> open_;
  std::string key_;
};

}  // namespace

Json parse_json(std::string_view text) {
  OrderedBuilder builder;
  if (!Json::sax_parse(text, &builder)) throw ParseFailed(builder.error);
  return std::move(builder.root);
}

// --- loops and pools ---

void QueueLoop::post(std::function<void()> task) {
  {
    std::lock_guard g(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Notifies after releasing the lock so the woken thread does not block on it at once.
  wake_.notify_one();
}

// Each task runs with the lock released, so a task may post further tasks without deadlock.
void QueueLoop::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
    // quit_ is checked before the queue, so tasks still waiting when quit is set never run.
    if (quit_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void QueueLoop::quit() {
  {
    std::lock_guard g(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

WorkerPool::WorkerPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      std::unique_lock lock(mutex_);
      while (true) {
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        // Unlike QueueLoop, a worker returns only once the queue is empty, so after stopping_ is
        // set the pool drains every queued task before the destructor's join completes.
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard g(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

// --- events ---

void EventQueue::push(Event e) {
  {
    std::lock_guard g(mutex_);
    // Once closed, pushes are dropped silently.
    if (closed_) return;
    events_.push_back(std::move(e));
  }
  // notify_all because more than one thread may be waiting in take.
  wake_.notify_all();
}

// Takes every pending event at once; a timeout gives an empty vector, and events pushed before
// close are still handed out.
std::vector<EventQueue::Event> EventQueue::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A real-time wait: it only paces keep-alive comments on an idle stream.
  wake_.wait_for(lock, timeout, [&] { return closed_ || !events_.empty(); });
  std::vector<Event> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

void EventQueue::close() {
  {
    std::lock_guard g(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard g(mutex_);
  return closed_;
}

// --- byte ranges ---

ByteRange parse_byte_range(const std::string& header, uint64_t total) {
  const ByteRange whole{200, 0, total};
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return whole;
  // Any control byte other than a tab, or any byte outside ASCII, makes the whole header
  // unreadable.
  for (char c : header) {
    auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return whole;
  }
  // Digits only; a number too large for 64 bits lies past any answer.
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    // from_chars overflow becomes UINT64_MAX, which the later clamps treat as past the end.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc::result_out_of_range ? UINT64_MAX : n;
  };
  std::string_view asked(header);
  asked.remove_prefix(prefix.size());
  size_t dash = asked.find('-');
  auto start_text = asked.substr(0, dash);
  // Without a dash the end is absent, so "bytes=500" reads like "bytes=500-".
  auto end_text = dash == std::string_view::npos ? std::string_view() : asked.substr(dash + 1);
  auto end = number(end_text);
  // With total 1000, "bytes=-200" gives {206, 800, 200}, and "bytes=-5000" clamps to {206, 0,
  // 1000}.
  if (start_text.empty() && end) {
    // "-n": the last n bytes.
    if (*end == 0 || total == 0) return whole;
    uint64_t n = std::min(*end, total);
    return {206, total - n, n};
  }
  // An unreadable start reads as 0 and an unreadable end as the last byte, so a list of ranges
  // is served from its first start to the end.
  uint64_t first = number(start_text).value_or(0);
  // A start at or past the end serves the whole answer, never 416; with total 0 this always
  // returns, so total - 1 below never wraps.
  if (first >= total) return whole;
  // "bytes=0-99,200-299" has the unreadable end "99,200-299", so with total 1000 it yields {206,
  // 0, 1000}.
  uint64_t last = std::min(end.value_or(UINT64_MAX), total - 1);
  // A reversed range such as "bytes=500-100" serves the whole answer.
  if (last < first) return whole;
  return {206, first, last - first + 1};
}

// For {206, 800, 200} with total 1000 this gives "bytes 800-999/1000".
std::string content_range_of(const ByteRange& range, uint64_t total) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) + "/" +
         std::to_string(total);
}

bool grants_media_permission(const std::string& requester, const std::string& own_origin) {
  if (own_origin.empty() || !requester.starts_with(own_origin)) return false;
  return requester.size() == own_origin.size() || requester[own_origin.size()] == '/';
}

// --- host ---

Host::Host(MainLoop& loop, std::vector<Command> table, size_t async_threads, size_t blocking_threads)
    : loop_(loop), async_(async_threads), blocking_(blocking_threads) {
  // The name is copied before c is moved into the map; emplace keeps the first row when two rows
  // share a name.
  for (auto& c : table) {
    auto name = c.name;
    commands_.emplace(std::move(name), std::move(c));
  }
}

// Closing the queues wakes any thread blocked in take before the members, pools included, are
// destroyed.
Host::~Host() { close_events(); }

namespace {

// The call's argument object, or the refusal the page gets.
std::variant<Json, Reply> arguments_of(const Command& command, const Call& call) {
  // A raw-body command reads call.body itself and always gets an empty argument object.
  if (command.raw_body) {
    if (!call.raw && !command.takes_json_body) return Reply::fail("expected raw bytes");
    return Json::object();
  }
  // A raw call to a JSON command, or an empty body, gets an empty argument object.
  if (call.raw || call.body.empty()) return Json::object();
  auto invalid = [&](const std::string& fault) {
    return Reply::fail("invalid args for command `" + command.name + "`: " + fault);
  };
  // The depth is checked before parsing because reading the value recurses once per level.
  if (json_nested_deeper_than(call.body)) return invalid(json_too_deep_text());
  Json args;
  try {
    args = parse_json(call.body);
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
  // A body such as "[1,2]" gets "invalid args for command `x`: expected an object".
  if (!args.is_object()) return invalid("expected an object");
  return args;
}

Reply run_command(Host& host, const Command& command, const Call& call, const Json& args) {
  CallContext context{host, call, args};
  try {
    // Any exception from the handler becomes a failure reply, so the promise is always fulfilled.
    return command.run(context);
  } catch (const std::exception& e) {
    // A handler must not throw; the page still gets an answer.
    return Reply::fail(std::string("command ") + command.name + " failed: " + e.what());
  }
}

// A future that is ready at once, used for refusals that never reach a thread.
std::future<Reply> answered(Reply reply) {
  std::promise<Reply> p;
  p.set_value(std::move(reply));
  return p.get_future();
}

}  // namespace

std::future<Reply> Host::dispatch(Call call) {
  auto it = commands_.find(call.command);
  // An unknown command is answered at once, and no turn is queued for it.
  if (it == commands_.end()) return answered(Reply::not_found(call.command));
  const Command& command = it->second;
  if (call.body.size() > command.max_body)
    return answered(Reply::fail(too_large_text(command.name, call.body.size(), command.max_body)));
  // Read on the calling thread (a server thread), never on the thread the command runs on: a
  // large argument object then holds no other window's call. A window's event-loop calls still
  // reach the loop in the order they arrived: each takes its turn before it is read.
  const bool on_loop = command.runs == Runs::inline_work || command.runs == Runs::sync;
  const std::string window = call.window;
  std::shared_ptr<LoopTurn> turn;
  // The turn is queued before the arguments are read, so the call's place follows its arrival even
  // when another server thread finishes reading a later call first.
  if (on_loop) turn = queue_turn(window);
  auto parsed = arguments_of(command, call);
  std::future<Reply> future;
  std::function<void()> work;
  if (auto* refused = std::get_if<Reply>(&parsed)) {
    // work stays empty here, but a loop call still passes through take_turn so its turn leaves the
    // queue and does not hold back later calls.
    future = answered(std::move(*refused));
  } else {
    auto promise = std::make_shared<std::promise<Reply>>();
    future = promise->get_future();
    // Shared pointers make the closure copyable, as std::function requires, while the call,
    // arguments and promise live until the work runs.
    auto shared_call = std::make_shared<Call>(std::move(call));
    auto args = std::make_shared<Json>(std::move(std::get<Json>(parsed)));
    work = [this, &command, promise, shared_call, args] {
      promise->set_value(run_command(*this, command, *shared_call, *args));
    };
  }
  if (on_loop) {
    take_turn(window, turn, std::move(work));
  } else if (work) {
    (command.runs == Runs::async ? async_ : blocking_).post(std::move(work));
  }
  return future;
}

std::shared_ptr<Host::LoopTurn> Host::queue_turn(const std::string& window) {
  auto turn = std::make_shared<LoopTurn>();
  std::lock_guard g(turns_mutex_);
  turns_[window].push_back(turn);
  return turn;
}

// Marks this turn ready, then posts every consecutive ready turn from the front. If turns A and B
// are queued and B is read first, nothing is posted; when A is ready, A and then B go to the loop.
void Host::take_turn(const std::string& window, const std::shared_ptr<LoopTurn>& turn, std::function<void()> work) {
  std::lock_guard g(turns_mutex_);
  turn->work = std::move(work);
  turn->ready = true;
  auto& waiting = turns_[window];
  while (!waiting.empty() && waiting.front()->ready) {
    if (waiting.front()->work) loop_.post(std::move(waiting.front()->work));
    waiting.pop_front();
  }
  // Dropping an empty window entry keeps turns_ from growing with every label ever seen.
  if (waiting.empty()) turns_.erase(window);
}

// The payload is dumped once and the same text goes to every queue; closed queues drop it.
void Host::emit(const std::string& event, const Json& payload) {
  EventQueue::Event e{event, payload.dump()};
  std::lock_guard g(events_mutex_);
  for (auto& q : queues_) q->push(e);
}

// Closed queues are skipped, so the result tells whether an open stream of that window took the
// event.
bool Host::push_to(const std::string& window, const EventQueue::Event& e) {
  bool taken = false;
  for (auto& q : queues_) {
    if (q->window() != window || q->closed()) continue;
    q->push(e);
    taken = true;
  }
  return taken;
}

bool Host::emit_to(const std::string& window, const std::string& event, const Json& payload) {
  EventQueue::Event e{event, payload.dump()};
  std::lock_guard g(events_mutex_);
  return push_to(window, e);
}

// The event is stored before it is pushed; no method of Host removes entries from lasting_.
bool Host::emit_lasting(const std::string& window, const std::string& event, const Json& payload) {
  EventQueue::Event e{event, payload.dump()};
  std::lock_guard g(events_mutex_);
  lasting_[window].push_back(e);
  return push_to(window, e);
}

// The emitter captures this, so it must not be called after the host is destroyed.
std::function<void(const std::string&, const Json&)> Host::emitter() {
  return [this](const std::string& event, const Json& payload) { emit(event, payload); };
}

// Replay and registration happen under the lock that emit_lasting also takes, so a concurrent
// lasting event reaches the new queue exactly once: replayed if it was stored first, pushed
// otherwise.
std::shared_ptr<EventQueue> Host::subscribe(const std::string& window) {
  auto q = std::make_shared<EventQueue>(window);
  std::lock_guard g(events_mutex_);
  if (auto it = lasting_.find(window); it != lasting_.end())
    for (const auto& e : it->second) q->push(e);
  queues_.push_back(q);
  return q;
}

void Host::unsubscribe(const std::shared_ptr<EventQueue>& queue) {
  // Closing first wakes a waiting take, which then returns what is left.
  queue->close();
  std::lock_guard g(events_mutex_);
  std::erase(queues_, queue);
}

void Host::close_events() {
  std::lock_guard g(events_mutex_);
  // The queues stay in the list; later pushes to them are dropped because they are closed.
  for (auto& q : queues_) q->close();
}

size_t Host::body_limit(const std::string& command) const {
  auto it = commands_.find(command);
  return it == commands_.end() ? 0 : it->second.max_body;
}

void Host::register_scheme(const std::string& name, SchemeRuns runs, SchemeHandler handler, SchemeCors cors,
                           size_t max_body) {
  // Registering a name again replaces its earlier scheme.
  schemes_[name] = Scheme{runs, std::move(handler), std::move(cors), max_body};
}

size_t Host::scheme_body_limit(const std::string& name) const {
  auto it = schemes_.find(name);
  return it == schemes_.end() ? 0 : it->second.max_body;
}

SchemeCors Host::scheme_cors(const std::string& name) const {
  auto it = schemes_.find(name);
  return it == schemes_.end() ? SchemeCors{} : it->second.cors;
}

std::vector<std::string> Host::scheme_names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : schemes_) names.push_back(name);
  return names;
}

SchemeResponse Host::serve_scheme(const std::string& name, const SchemeRequest& request) {
  auto it = schemes_.find(name);
  // An unknown scheme gets a plain 404 text answer.
  if (it == schemes_.end()) return SchemeResponse{404, "text/plain", {}, "no such scheme", std::nullopt};
  const Scheme& scheme = it->second;
  if (scheme.runs == SchemeRuns::own_thread) return scheme.handler(request);
  std::promise<SchemeResponse> promise;
  auto future = promise.get_future();
  // The promise lives on this stack frame and is captured by reference; this is valid because
  // future.get() below waits until the loop has set it.
  loop_.post([&] { promise.set_value(scheme.handler(request)); });
  return future.get();
}

void Host::add_window(Window window) {
  std::lock_guard g(windows_mutex_);
  auto label = window.label;
  // The label is copied before the window is moved; a window with an existing label replaces it.
  windows_[label] = std::move(window);
}

std::optional<Window> Host::window(const std::string& label) const {
  std::lock_guard g(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Host::window_labels() const {
  std::lock_guard g(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, _] : windows_) labels.push_back(label);
  return labels;
}

// --- command rows ---

namespace detail {

// Always returns a value. For v = 5 and expected "a string" it gives "invalid type: number `5`,
// expected a string"; a null value omits the dump.
std::optional<std::string> json_type_fault(const Json& v, std::string_view expected) {
  return "invalid type: " + std::string(v.type_name()) + (v.is_null() ? "" : " `" + v.dump() + "`") + ", expected " +
         std::string(expected);
}

std::string missing_key_text(const std::string& command, const std::string& key) {
  return "command " + command + " missing required key " + key;
}

std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& fault) {
  return "invalid args `" + key + "` for command `" + command + "`: " + fault;
}

// An EmitArg parameter receives the host's emitter; the fault text is left untouched.
Emit extract(const EmitArg&, CallContext& c, std::optional<std::string>&) { return c.host.emitter(); }

}  // namespace detail

}  // namespace qvcam::webview

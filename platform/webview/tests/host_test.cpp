#include "platform/webview/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/webview/command.h"

namespace qvcam::webview {
namespace {

using namespace std::chrono_literals;

struct Counter {
  std::atomic<int> n{0};
};
// What sync calls wrote, in the order they ran.
struct Notes {
  std::mutex mutex;
  std::vector<std::string> seen;
  Json add(const std::string& text) {
    std::lock_guard g(mutex);
    seen.push_back(text);
    return nullptr;
  }
};

Result<Json> echo(const std::string& text) { return Json(text); }
Result<Json> add(uint32_t a, std::optional<int64_t> b) { return Json(a + b.value_or(100)); }
Result<std::string> save(const std::string& bytes, std::optional<std::string> name) {
  return name.value_or("?") + ":" + std::to_string(bytes.size());
}
Result<void> refuse() { return Error{"The camera is busy.\nTry again."}; }
int bump(Counter& c) { return ++c.n; }
Result<RawBytes> picture() { return RawBytes{std::string("\x89PNG\0", 5)}; }
void announce(const Emit& emit, const std::string& window) { emit("hello", {{"from", window}}); }
// A record whose members are not in ascending order.
Json status() {
  Json r = Json::object();
  r["state"] = "on";
  r["message"] = nullptr;
  return r;
}
Json shaped(const JsonObject& o, const JsonArray& a) {
  Json r = Json::object();
  r["o"] = o.value;
  r["a"] = a.value;
  return r;
}

std::vector<Command> table() {
  return {
      command("echo", Runs::inline_work, echo, arg<std::string>("text")),
      command("add", Runs::sync, add, arg<uint32_t>("a"), opt<int64_t>("b")),
      raw_command("save", Runs::sync, save, body(), header("x-name")),
      command("refuse", Runs::async, refuse),
      command("bump", Runs::blocking, bump, state<Counter>()),
      command("picture", Runs::async, picture),
      command("announce", Runs::sync, announce, emitter(), window()),
      command("status", Runs::async, status),
      command("shaped", Runs::sync, shaped, arg<JsonObject>("o"), arg<JsonArray>("a")),
      bounded(command("short", Runs::sync, echo, arg<std::string>("text")), 16),
      // Rows that take arguments of a few megabytes name a bound of their own.
      bounded(command("members", Runs::sync, [](const JsonObject& o) { return Json(o.value.size()); },
                      arg<JsonObject>("o")),
              16 << 20),
      bounded(command("note", Runs::sync, [](Notes& n, const std::string& text) { return n.add(text); },
                      state<Notes>(), arg<std::string>("text")),
              16 << 20),
  };
}

// The program's plain loop, counting the tasks each thread hands it: a call handed over by the
// thread that dispatched it was not held behind an earlier call of its window.
class CountingLoop final : public MainLoop {
 public:
  void post(std::function<void()> task) override {
    {
      std::lock_guard g(mutex_);
      ++posted_[std::this_thread::get_id()];
    }
    loop_.post(std::move(task));
  }
  int posted_by(std::thread::id thread) {
    std::lock_guard g(mutex_);
    auto it = posted_.find(thread);
    return it == posted_.end() ? 0 : it->second;
  }
  void run() { loop_.run(); }
  void quit() { loop_.quit(); }

 private:
  QueueLoop loop_;
  std::mutex mutex_;
  std::map<std::thread::id, int> posted_;
};

class HostTest : public ::testing::Test {
 protected:
  HostTest() : host_(loop_, table()) {
    loop_thread_ = std::thread([this] { loop_.run(); });
  }
  ~HostTest() override {
    loop_.quit();
    loop_thread_.join();
  }
  Reply call(const std::string& name, const std::string& body, bool raw = false, Headers headers = {}) {
    Call c{name, "main", raw, body, std::move(headers)};
    return host_.dispatch(std::move(c)).get();
  }

  // Whether the call reached the loop during its own dispatch rather than behind an earlier call.
  std::future<Reply> dispatch_noting(Call c, bool& handed_over) {
    const int before = loop_.posted_by(std::this_thread::get_id());
    auto reply = host_.dispatch(std::move(c));
    handed_over = loop_.posted_by(std::this_thread::get_id()) != before;
    return reply;
  }

  CountingLoop loop_;
  Host host_;
  std::thread loop_thread_;
};

TEST_F(HostTest, RepliesAndErrorTextsReachThePageAsTheDispatcherWordsThem) {
  struct Case {
    std::string command;
    std::string body;
    bool raw;
    Reply::Kind kind;
    std::string expected;  // JSON of the value, or the error text
  };
  const Case cases[] = {
      {"echo", R"({"text":"hi"})", false, Reply::Kind::value, R"("hi")"},
      {"echo", R"({})", false, Reply::Kind::error, "command echo missing required key text"},
      {"echo", R"({"text":5})", false, Reply::Kind::error,
       "invalid args `text` for command `echo`: invalid type: number `5`, expected a string"},
      {"echo", R"({"text":null})", false, Reply::Kind::error,
       "invalid args `text` for command `echo`: invalid type: null, expected a string"},
      {"Echo", R"({"text":"hi"})", false, Reply::Kind::not_found, "Command Echo not found"},
      {"echo ", R"({"text":"hi"})", false, Reply::Kind::not_found, "Command echo  not found"},
      {"add", R"({"a":1})", false, Reply::Kind::value, "101"},
      {"add", R"({"a":1,"b":null})", false, Reply::Kind::value, "101"},
      {"add", R"({"a":1,"b":2})", false, Reply::Kind::value, "3"},
      {"add", R"({"a":-1})", false, Reply::Kind::error,
       "invalid args `a` for command `add`: invalid value: integer `-1`, expected a non-negative integer"},
      {"add", R"({"a":4294967296})", false, Reply::Kind::error,
       "invalid args `a` for command `add`: invalid value: integer `4294967296`, out of range"},
      {"add", R"({"a":"1"})", false, Reply::Kind::error,
       "invalid args `a` for command `add`: invalid type: string `\"1\"`, expected an integer"},
      // The first bad argument ends the call, in the order of the handler's parameters.
      {"add", R"({"b":"x"})", false, Reply::Kind::error, "command add missing required key a"},
      {"save", R"({"x":1})", false, Reply::Kind::error, "expected raw bytes"},
      {"refuse", "", false, Reply::Kind::error, "The camera is busy.\nTry again."},
      {"echo", "[1]", false, Reply::Kind::error, "invalid args for command `echo`: expected an object"},
      // Members leave in the order the handler built them, and arguments keep the page's order.
      {"status", "", false, Reply::Kind::value, R"({"state":"on","message":null})"},
      {"shaped", R"({"o":{"z":1,"a":2},"a":[2,1]})", false, Reply::Kind::value,
       R"({"o":{"z":1,"a":2},"a":[2,1]})"},
      {"shaped", R"({"o":[],"a":[]})", false, Reply::Kind::error,
       "invalid args `o` for command `shaped`: invalid type: array `[]`, expected an object"},
      {"shaped", R"({"o":{},"a":null})", false, Reply::Kind::error,
       "invalid args `a` for command `shaped`: invalid type: null, expected an array"},
      // A bounded command's body is refused past its bound, whatever it holds.
      {"short", R"({"text":"abcde"})", false, Reply::Kind::value, R"("abcde")"},
      {"short", R"({"text":"abcdef"})", false, Reply::Kind::error,
       "the arguments of short are too large: 17 bytes, more than 16"},
      {"short", "not even JSON, but long", false, Reply::Kind::error,
       "the arguments of short are too large: 23 bytes, more than 16"},
      {"shaped", R"({"o":{},"a":{"0":1}})", false, Reply::Kind::error,
       "invalid args `a` for command `shaped`: invalid type: object `{\"0\":1}`, expected an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    Reply r = call(c.command, c.body, c.raw);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Reply::Kind::value)
      EXPECT_EQ(r.value.dump(), c.expected);
    else
      EXPECT_EQ(r.error, c.expected);
  }
}

TEST_F(HostTest, RawBodiesHeadersStateAndBytesAnswers) {
  Reply saved = call("save", std::string("ab\0c", 4), true, {{"X-Name", "a%20b"}});
  ASSERT_EQ(saved.kind, Reply::Kind::value) << saved.error;
  EXPECT_EQ(saved.value, "a%20b:4");  // headers come case-insensitively and still encoded

  EXPECT_EQ(call("bump", "").error, "state not managed: " + std::string(typeid(Counter).name()));
  auto counter = std::make_shared<Counter>();
  host_.manage(counter);
  EXPECT_EQ(call("bump", "{}").value, 1);
  EXPECT_EQ(call("bump", "{}").value, 2);
  EXPECT_EQ(counter->n, 2);

  Reply bytes = call("picture", "");
  ASSERT_EQ(bytes.kind, Reply::Kind::bytes);
  EXPECT_EQ(bytes.bytes, std::string("\x89PNG\0", 5));
}

TEST_F(HostTest, SyncCommandsRunOnTheEventLoopThreadAndAsyncOnesDoNot) {
  std::thread::id loop_id;
  loop_.post([&] { loop_id = std::this_thread::get_id(); });
  std::thread::id sync_id, async_id;
  Host host(loop_, {command("where_sync", Runs::sync, [&] { sync_id = std::this_thread::get_id(); }),
                    command("where_async", Runs::async, [&] { async_id = std::this_thread::get_id(); })});
  host.dispatch({"where_sync", "", false, "", {}}).get();
  host.dispatch({"where_async", "", false, "", {}}).get();
  EXPECT_EQ(sync_id, loop_id);
  EXPECT_NE(async_id, loop_id);
}

TEST_F(HostTest, EventsGoToEveryWindowOrToOneLabel) {
  auto main = host_.subscribe("main");
  auto bar = host_.subscribe("bar");
  host_.emit("camera-demand", {{"watching", true}});
  EXPECT_TRUE(host_.emit_to("main", "tray-toggle-pause"));
  // A window without an open stream takes nothing, and its sender is told.
  EXPECT_FALSE(host_.emit_to("timer", "tray-toggle-pause"));
  auto to_main = main->take(1s);
  ASSERT_EQ(to_main.size(), 2u);
  EXPECT_EQ(to_main[0].name, "camera-demand");
  EXPECT_EQ(to_main[0].data, R"({"watching":true})");
  EXPECT_EQ(to_main[1].name, "tray-toggle-pause");
  EXPECT_EQ(to_main[1].data, "null");
  auto to_bar = bar->take(1s);
  ASSERT_EQ(to_bar.size(), 1u);
  EXPECT_EQ(to_bar[0].name, "camera-demand");

  // Handlers emit through the emitter they are handed.
  call("announce", "{}");
  auto hello = bar->take(1s);
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].data, R"({"from":"main"})");

  host_.unsubscribe(bar);
  host_.emit("after");
  EXPECT_TRUE(bar->take(0ms).empty());
  EXPECT_EQ(main->take(1s).size(), 2u);  // "hello" and "after"

  host_.close_events();
  EXPECT_FALSE(host_.emit_to("main", "app-closing"));
}

TEST_F(HostTest, ALastingEventReachesTheStreamsOfItsWindowOpenedLater) {
  // The old page's stream, not yet found gone, takes the end; the page reloading opens a new one.
  auto old_page = host_.subscribe("main");
  auto bar = host_.subscribe("bar");
  EXPECT_TRUE(host_.emit_lasting("main", "app-closing"));
  host_.emit("camera-demand");
  auto reloaded = host_.subscribe("main");
  auto later_bar = host_.subscribe("bar");

  auto names = [](const std::shared_ptr<EventQueue>& q) {
    std::vector<std::string> out;
    for (const auto& e : q->take(0ms)) out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(names(old_page), (std::vector<std::string>{"app-closing", "camera-demand"}));
  EXPECT_EQ(names(reloaded), std::vector<std::string>{"app-closing"});  // once, and only what lasts
  EXPECT_EQ(names(bar), std::vector<std::string>{"camera-demand"});
  EXPECT_TRUE(names(later_bar).empty());
}

// `levels` arrays inside each other, with `inner` in the middle.
std::string nested(size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonDepth, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    size_t limit;
    bool deeper;
  };
  const Case cases[] = {
      {"", 0, false},
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {R"({"a":[{"b":[]}]})", 4, false},
      {R"({"a":[{"b":[]}]})", 3, true},
      {"[[],[],[]]", 2, false},  // siblings do not add up
      {R"(["[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[["])", 1, false},  // an escaped quotation mark does not end the string
      {R"(["\\", [[]]])", 2, true},  // an escaped backslash does
      {"]]]][[", 2, false},          // stray closers do not lend depth
      {nested(64), 64, false},
      {nested(65), 64, true},
      {nested(100000), 64, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nested_deeper_than(c.text, c.limit), c.deeper) << c.text.substr(0, 40) << " " << c.limit;
  }
  EXPECT_EQ(json_too_deep_text(), "nested deeper than 64 levels");
}

TEST_F(HostTest, ArgumentsNestedPastTheLimitAreRefusedBeforeTheHandler) {
  // The argument object is the first level.
  Reply at = call("shaped", R"({"o":{},"a":)" + nested(63, "") + "}");
  ASSERT_EQ(at.kind, Reply::Kind::value) << at.error;
  EXPECT_EQ(at.value["a"].dump(), nested(63, ""));
  for (size_t levels : {64u, 4000u, 200000u}) {
    Reply past = call("shaped", R"({"o":{},"a":)" + nested(levels, "") + "}");
    EXPECT_EQ(past.kind, Reply::Kind::error);
    EXPECT_EQ(past.error, "invalid args for command `shaped`: nested deeper than 64 levels");
  }
  // Raw bodies are bytes, not JSON.
  EXPECT_EQ(call("save", nested(1000), true, {{"x-name", "deep"}}).value, "deep:2001");
}

TEST(ParseJson, KeepsTheTextsOrderAndReadsAsTheLibraryDoes) {
  struct Case {
    std::string text;
    std::string value;  // compact, members in the order kept
  };
  const Case cases[] = {
      {R"({"b":1,"a":{"z":[1,-2,3.5,18446744073709551615],"y":null},"c":true})",
       R"({"b":1,"a":{"z":[1,-2,3.5,18446744073709551615],"y":null},"c":true})"},
      // A name given twice keeps its first place and its last value, as the library's reader does.
      {R"({"x":1,"y":2,"x":{"deep":[]}})", R"({"x":{"deep":[]},"y":2})"},
      {R"([{"b":"\u00e9","a":""}, [], {}])", R"([{"b":"é","a":""},[],{}])"},
      {" 7 ", "7"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_json(c.text).dump(), c.value);
    EXPECT_EQ(parse_json(c.text), Json::parse(c.text));
  }
  for (std::string bad : {"", "{", R"({"a":1,})", "[1 2]", "01", R"({"a":1} x)", "1e99999"}) {
    SCOPED_TRACE(bad);
    std::string library;
    try {
      auto ignored = Json::parse(bad);
      (void)ignored;
    } catch (const std::exception& e) {
      library = e.what();
    }
    ASSERT_FALSE(library.empty());
    try {
      (void)parse_json(bad);
      ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), library);
    }
  }
}

// An argument object of 100,000 members costs about what reading its text plainly costs, and
// another window's call is answered meanwhile: the order-keeping object read member by member
// took the square of the count, on the event loop, and held every window.
TEST_F(HostTest, AManyMemberedArgumentCostsAPlainReadAndHoldsNoOtherCall) {
  std::string members;
  for (int i = 0; i < 100'000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
  const std::string body = R"({"o":{)" + members + "}}";
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  auto plain = nlohmann::json::parse(body);
  auto plain_took = Clock::now() - started;
  ASSERT_EQ(plain["o"].size(), 100'000u);

  std::atomic<bool> big_done{false};
  Clock::duration big_took{};
  std::thread big([&] {
    auto from = Clock::now();
    Reply r = call("members", body);
    big_took = Clock::now() - from;
    big_done = true;
    EXPECT_EQ(r.value, 100'000) << r.error;
  });
  // Another window's call while the big one is read.
  Clock::duration other_took{};
  while (true) {
    auto from = Clock::now();
    Reply r = host_.dispatch(Call{"add", "bar", false, R"({"a":1,"b":2})", {}}).get();
    other_took = std::max(other_took, Clock::now() - from);
    EXPECT_EQ(r.value, 3);
    if (big_done) break;
  }
  big.join();
  // Side by side in one run: the same machine, the same build, the same load.
  EXPECT_LT(big_took, 10 * plain_took + 200ms) << "plain read "
      << std::chrono::duration_cast<std::chrono::milliseconds>(plain_took).count() << " ms";
  // Read on the event loop, a call arriving just after the big one waited for nearly all of it;
  // read beside it, the slowest small call is a scheduling stall on a loaded machine at most.
  EXPECT_LT(other_took, big_took * 3 / 4);
}

// Each call is read on its own thread, yet one window's sync calls run in the order they came
// in: a save sent after a large one never lands first. Another window's call does not wait.
TEST_F(HostTest, AWindowsCallsRunInTheOrderTheyCameIn) {
  auto notes = std::make_shared<Notes>();
  host_.manage(notes);
  std::string pad;
  for (int i = 0; i < 200'000; ++i) pad += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  const std::string big = R"({"text":"big","pad":{)" + pad + "}}";
  auto note = [](const char* window, const char* text) {
    return Call{"note", window, false, std::string(R"({"text":")") + text + "\"}", {}};
  };
  // What is shown needs the big call's turn taken and its read still going on while the others
  // come. A machine that lets the read end before this thread gets there shows nothing; then
  // the whole round runs again.
  bool shown = false;
  for (int round = 0; round < 10 && !shown; ++round) {
    {
      std::lock_guard g(notes->mutex);
      notes->seen.clear();
    }
    std::atomic<bool> big_handed_over{false};
    std::thread first([&] {
      auto reply = host_.dispatch(Call{"note", "main", false, big, {}});
      big_handed_over = true;
      EXPECT_EQ(reply.get().kind, Reply::Kind::value);
    });
    // The big call has taken its turn once a later call of its window is held behind it.
    bool taken = false;
    while (!taken && !big_handed_over) {
      bool handed_over = false;
      dispatch_noting(Call{"echo", "main", false, R"({"text":"probe"})", {}}, handed_over);
      taken = !handed_over;
      std::this_thread::yield();
    }
    bool other_handed_over = false;
    bool after_handed_over = false;
    auto other = dispatch_noting(note("bar", "other window"), other_handed_over);
    auto after = dispatch_noting(note("main", "after"), after_handed_over);
    auto refused = host_.dispatch(Call{"note", "main", false, R"({"text":1})", {}});
    auto last = host_.dispatch(note("main", "last"));
    EXPECT_TRUE(other_handed_over) << "another window's call waited for the big call";
    EXPECT_EQ(other.get().kind, Reply::Kind::value);
    EXPECT_EQ(refused.get().kind, Reply::Kind::error);
    last.get();
    after.get();
    first.join();
    if (!taken) continue;
    // Held, "after" shows the big call was still being read when the other window's call ran.
    shown = !after_handed_over;
    std::vector<std::string> expected{"big", "after", "last"};
    if (shown) expected.insert(expected.begin(), "other window");
    std::vector<std::string> seen = notes->seen;
    if (!shown) std::erase(seen, "other window");
    EXPECT_EQ(seen, expected);
  }
  EXPECT_TRUE(shown) << "the big call was read before the next call came, round after round";
}

TEST(ByteRange, ReadsTheRangeForms) {
  struct Case {
    std::string header;
    uint64_t total;
    ByteRange expected;
  };
  const Case cases[] = {
      {"", 100, {200, 0, 100}},
      {"bytes=0-9", 100, {206, 0, 10}},
      {"bytes=90-", 100, {206, 90, 10}},
      {"bytes=90-200", 100, {206, 90, 10}},
      {"bytes=-30", 100, {206, 70, 30}},
      {"bytes=-300", 100, {206, 0, 100}},
      {"bytes=0-1,5-6", 100, {206, 0, 100}},  // a list: from its first start to the end
      {"bytes=10-19, 50-59", 100, {206, 10, 90}},
      {"bytes=a-b", 100, {206, 0, 100}},      // unreadable numbers: the whole range
      // Nothing that can be served: the whole answer, never an error status.
      {"bytes=100-", 100, {200, 0, 100}},
      {"bytes=0-", 0, {200, 0, 0}},
      {"bytes=-0", 100, {200, 0, 100}},
      {"bytes=-1", 0, {200, 0, 0}},
      {"bytes=9-3", 100, {200, 0, 100}},
      {"bytes=200-,-5", 100, {200, 0, 100}},
      {"bytes=0-1\x01", 100, {200, 0, 100}},
      {"Bytes=0-9", 100, {200, 0, 100}},
      {"items=0-9", 100, {200, 0, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = parse_byte_range(c.header, c.total);
    EXPECT_EQ(r.status, c.expected.status);
    EXPECT_EQ(r.first, c.expected.first);
    EXPECT_EQ(r.length, c.expected.length);
  }
}

}  // namespace
}  // namespace qvcam::webview

namespace qvcam::webview {
namespace {

TEST(MediaPermission, OnlyOurOwnOriginAndItsPaths) {
  const std::string own = "http://localhost:4242";
  struct Case {
    std::string requester;
    bool granted;
  };
  const Case cases[] = {
      {"http://localhost:4242", true},
      {"http://localhost:4242/", true},
      {"http://localhost:4242/camera/index.html", true},
      {"http://localhost:42420", false},
      {"http://localhost:4242.evil.example", false},
      {"http://localhost:4242@evil.example/", false},
      {"http://qvfile.localhost:4242", false},
      {"http://localhost:4243", false},
      {"https://localhost:4242", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grants_media_permission(c.requester, own), c.granted) << c.requester;
  EXPECT_FALSE(grants_media_permission("", ""));
}

}  // namespace
}  // namespace qvcam::webview

/*
 * Tests the processor watcher against a scripted ProcessQueries. process_tree builds the own
 * process plus every descendant from a parent list, and power_throttle_report counts the throttled
 * web view processes. CpuWatch turns cycle differences between ticks into a share of the machine's
 * capacity over the interval. The watcher thread runs on the fixture's fake clock, and a last test
 * asks the real system about a started child process.
 */
#include "app/cpu_watch.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <system_error>
#include <thread>

#include "app/tests/shell_fixture.h"
#include "platform/process.h"

namespace qvcam::app {
namespace {

using namespace std::chrono_literals;
using process::Throttling;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// A scripted system: the parent list, each process's cycles and throttling.
class ScriptedQueries final : public ProcessQueries {
 public:
  // Empty list by default; the no_list cases set nullopt for a list that could not be read.
  std::optional<Pairs> pairs = Pairs{};
  // A missing id answers nullopt, as for a process that cannot be asked.
  std::map<uint32_t, uint64_t> cycles;
  // Missing ids answer not_throttled.
  std::map<uint32_t, Throttling> throttling;
  // Counts parent_pairs calls; it is atomic so the thread test can poll it without taking the
  // mutex.
  std::atomic<int> walks{0};
  bool probe_fails = false;  // the process list cannot be walked at all

  // The walk is counted before the throw, so a failing probe still counts.
  std::optional<Pairs> parent_pairs() override {
    std::lock_guard g(mutex);
    ++walks;
    if (probe_fails) throw std::system_error(std::make_error_code(std::errc::too_many_files_open));
    return pairs;
  }
  std::optional<uint64_t> cycles_used(uint32_t id) override {
    std::lock_guard g(mutex);
    auto it = cycles.find(id);
    if (it == cycles.end()) return std::nullopt;
    return it->second;
  }
  Throttling power_throttling(uint32_t id) override {
    std::lock_guard g(mutex);
    auto it = throttling.find(id);
    return it == throttling.end() ? Throttling::not_throttled : it->second;
  }
  // Guards the maps and flags, since the watcher thread reads them while the test changes cycles
  // under this lock.
  std::mutex mutex;
};

TEST(ProcessTree, OwnProcessAndEveryDescendant) {
  struct Case {
    const char* name;
    std::optional<Pairs> pairs;
    std::vector<uint32_t> tree;
  };
  // A pair is (child, parent). An unreadable list gives the own id alone; a process naming itself
  // as parent is no loop; when an id appears twice the later pair wins, so 14 moves to parent 1
  // and leaves the tree; a cycle outside the tree does not stop the walk.
  const Case cases[] = {
      {"no_list", std::nullopt, {10}},
      {"alone", Pairs{{1, 0}, {10, 1}}, {10}},
      {"grandchildren_in_any_order", Pairs{{12, 11}, {11, 10}, {13, 12}, {20, 1}}, {10, 11, 12, 13}},
      {"own_parent_is_not_a_loop", Pairs{{10, 10}, {11, 10}}, {10, 11}},
      {"later_entry_wins", Pairs{{14, 10}, {14, 1}}, {10}},
      {"unrelated_cycle", Pairs{{20, 21}, {21, 20}, {22, 10}}, {10, 22}},
  };
  for (const auto& c : cases) EXPECT_EQ(process_tree(10, c.pairs), c.tree) << c.name;
}

TEST(PowerThrottleReport, CountsTheWebViewProcessesAndThoseThatCouldNotBeAsked) {
  struct Case {
    const char* name;
    std::optional<Pairs> pairs;
    std::map<uint32_t, Throttling> states;
    const char* text;
  };
  // Descendants of 10 count as web view processes: 11, 12, 14, and 13 under 11, make 4, with 12
  // throttled and 14 not answerable; id 10's own state gives app no, YES or unknown.
  const Case cases[] = {
      {"four_children",
       Pairs{{11, 10}, {12, 10}, {13, 11}, {14, 10}},
       {{12, Throttling::throttled}, {14, Throttling::unanswered}},
       "power throttling: app no, web view 1 of 4 processes throttled (1 could not be asked)"},
      {"no_process_list", std::nullopt, {}, "power throttling: app no, web view 0 of 0 processes throttled"},
      {"app_throttled",
       Pairs{{11, 10}},
       {{10, Throttling::throttled}},
       "power throttling: app YES, web view 0 of 1 processes throttled"},
      {"app_unanswered",
       Pairs{},
       {{10, Throttling::unanswered}},
       "power throttling: app unknown, web view 0 of 0 processes throttled"},
  };
  for (const auto& c : cases) {
    ScriptedQueries q;
    q.pairs = c.pairs;
    q.throttling = c.states;
    EXPECT_EQ(power_throttle_report(q, 10), c.text) << c.name;
    // power_throttle wraps the same text as a JSON string.
    EXPECT_EQ(*power_throttle(q, 10), nlohmann::json(c.text)) << c.name;
  }
}

TEST(PowerThrottleReport, AProbeThatFailsAnswersUnknown) {
  ScriptedQueries q;
  q.probe_fails = true;
  // parent_pairs throws here, yet power_throttle answers a value, not an error, with the shorter
  // unknown text.
  auto answer = power_throttle(q, 10);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, nlohmann::json("power throttling: unknown"));
}

class CpuWatchLines : public testing::ShellTest {
 protected:
  ScriptedQueries q_;
};

TEST_F(CpuWatchLines, ShareOfTheProcessorPerIntervalFromCycleDifferences) {
  q_.pairs = Pairs{{11, 10}, {12, 11}};
  q_.cycles = {{10, 1'000'000'000}, {11, 500'000'000}};  // 12 cannot be asked yet
  // 4 logical processors, own id 10, 1e9 cycles per second: a 30 s interval holds 4 × 30 = 120 s
  // of capacity.
  CpuWatch watch(q_, clock_, 4, 10, 1e9);
  watch.tick();  // the first tick only reads
  EXPECT_TRUE(log_lines().empty());
  clock_.advance(30s);
  // Own +3 s, 11 +3 s, 12 seen for the first time with 3 s in all: 120 s of capacity.
  q_.cycles = {{10, 4'000'000'000}, {11, 3'500'000'000}, {12, 3'000'000'000}};
  // 9 of 120 s is 7.5%; the app's 3 s is 2.5% and the web view's 6 s is 5.0%.
  watch.tick();
  clock_.advance(30s);
  // 11's id came back for a new process with fewer cycles: it counts 0; 12 is gone.
  q_.cycles = {{10, 4'600'000'000}, {11, 100}};
  // The own process adds 0.6e9 cycles, 0.6 s of 120 s, which is 0.5%; the web view adds nothing.
  watch.tick();
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"[app] processor: 7.5% of this PC (app 2.5%, web view 5.0%; 4 logical "
                                      "processors; class-app check every 50 ms)",
                                      "[app] processor: 0.5% of this PC (app 0.5%, web view 0.0%; 4 logical "
                                      "processors; class-app check every 50 ms)"}));
}

TEST_F(CpuWatchLines, NoLineAfterAnEmptyReadingOrAnIntervalOfASecondOrLess) {
  q_.cycles = {};
  // 2 processors at 1e9 cycles per second.
  CpuWatch watch(q_, clock_, 2, 10, 1e9);
  watch.tick();
  clock_.advance(30s);
  q_.cycles = {{10, 5}};
  watch.tick();  // the previous reading was empty
  clock_.advance(1s);
  watch.tick();  // only one second
  EXPECT_TRUE(log_lines().empty());
  clock_.advance(2s);
  q_.pairs.reset();  // no process list: the own process alone
  q_.cycles = {{10, 60'000'005}, {11, 1'000'000'000}};
  // The tick one second earlier still set the baseline: the own process adds 60'000'000 cycles,
  // 0.06 s, over 2 s × 2 processors = 4 s, which is 1.5%; 11 is ignored without a parent list.
  watch.tick();
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"[app] processor: 1.5% of this PC (app 1.5%, web view 0.0%; 2 "
                                     "logical processors; class-app check every 50 ms)"});
}

TEST_F(CpuWatchLines, TheThreadLogsTheRateThenALineEveryThirtySeconds) {
  q_.cycles = {{10, 0}};
  std::atomic<bool> stop{false};
  // 1.5 processors and 2.5e9 cycles per second; the thread returns once stop is set.
  std::thread watcher([&] { cpu_watch_thread(q_, clock_, 1.5, 10, 2.5e9, stop); });
  auto wait_for_walks = [&](int n) {
    // Polls for up to about ten seconds, until the thread has walked n times and sleeps on the
    // fake clock again.
    for (int i = 0; i < 10000 && (q_.walks < n || clock_.sleepers() < 1); ++i)
      std::this_thread::sleep_for(1ms);
    return q_.walks == n && clock_.sleepers() == 1;
  };
  // The first walk only takes the baseline.
  ASSERT_TRUE(wait_for_walks(1));
  {
    std::lock_guard g(q_.mutex);
    q_.cycles = {{10, 2'250'000'000}};  // 0.9 s of 45 s
  }
  clock_.advance(29s);
  // 29 s is short of the 30 s sleep, so there is no second walk yet.
  EXPECT_EQ(q_.walks, 1);
  clock_.advance(1s);
  // 2.25e9 cycles at 2.5e9 per second over 30 s × 1.5 of capacity gives the 2.0% below.
  ASSERT_TRUE(wait_for_walks(2));
  stop = true;
  watcher.join();
  // The rate line precedes the first interval line.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "[app] processor lines count processor cycles, this PC runs at 2.50 GHz",
                             "[app] processor: 2.0% of this PC (app 2.0%, web view 0.0%; 1 logical "
                             "processors; class-app check every 50 ms)"}));
}

TEST(SystemProcesses, AChildProcessBelongsToTheTreeAndEveryoneCanBeAsked) {
  // A real child process started detached; it must show up among the own process's descendants.
  auto child = process::start_detached("sleep", {"30"});
  ASSERT_TRUE(child) << child.error().text;
  auto own = process::current_id();
  auto& queries = system_process_queries();
  auto tree = process_tree(own, queries.parent_pairs());
  EXPECT_NE(std::find(tree.begin(), tree.end(), *child), tree.end());
  EXPECT_TRUE(queries.cycles_used(own).has_value());
  EXPECT_EQ(queries.power_throttling(own), Throttling::not_throttled);
  // Id 0 is not answerable here: its throttling is unanswered and it has no cycles.
  EXPECT_EQ(queries.power_throttling(0), Throttling::unanswered);
  EXPECT_FALSE(queries.cycles_used(0).has_value());
  EXPECT_GT(process::processor_cycles_per_second(), 0);
  EXPECT_GE(process::logical_processors(), 1u);
  ::kill(static_cast<pid_t>(*child), SIGTERM);
  process::wait_for_exit(*child, 10s);
}

}  // namespace
}  // namespace qvcam::app

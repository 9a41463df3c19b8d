// One-file downloads from the fake service: resumes, ranges the server ignores or gets wrong,
// short and long bodies, a full disk and a line that stays too slow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "content/download.h"
#include "content/tests/service_fixture.h"

namespace qvcam::content {
namespace {

using ::qvcam::testing::Reply;
using ::testing::HasSubstr;
using testing::sha256_hex;

std::string bytes_of(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
  return s;
}

class Download : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    staging_ = data_.path() / "staging";
    ASSERT_TRUE(files::create_folders(staging_));
    body_ = bytes_of(1000);
    entry_.path = "props/cat.png";
    entry_.sha256 = sha256_hex(body_);
    entry_.size = body_.size();
    url_ = "/c/" + entry_.sha256;
    service_client_ = client();
  }
  std::filesystem::path final_file() const { return staging_ / staged_name(entry_.sha256, entry_.size); }
  std::filesystem::path part() const {
    return staging_ / (staged_name(entry_.sha256, entry_.size) + ".part");
  }
  std::optional<FetchFailure> fetch() { return fetch_file(staging_, entry_, *service_client_); }
  std::optional<std::string> last_range() {
    auto log = service_->log();
    return log.empty() ? std::nullopt : log.back().range;
  }

  std::filesystem::path staging_;
  std::string body_;
  Entry entry_;
  std::string url_;
  std::unique_ptr<ServiceClient> service_client_;
};

TEST_F(Download, FetchesChecksAndThenSendsNothingForAnIntactFile) {
  service_->on(url_, ::qvcam::testing::file(body_));
  EXPECT_FALSE(fetch());
  EXPECT_EQ(read(final_file()), body_);
  EXPECT_FALSE(files::exists(part()));
  EXPECT_EQ(last_range(), std::nullopt);
  EXPECT_FALSE(fetch());
  EXPECT_EQ(requests(url_), 1u);
}

TEST_F(Download, ResumesFromThePartialFile) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> why;  // nothing: success
  };
  Reply ignores_range = ::qvcam::testing::file(body_);
  ignores_range.honour_range = false;
  Reply wrong_start = ::qvcam::testing::file(body_);
  wrong_start.content_range = "bytes 0-999/1000";
  std::vector<Case> cases{
      {"206 from 400", ::qvcam::testing::file(body_), std::nullopt},
      {"200 skipped forward", ignores_range, std::nullopt},
      {"206 naming byte 0", wrong_start, "stalled (partial kept)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)files::remove(final_file());
    write(part(), body_.substr(0, 400));
    service_->on(url_, c.reply);
    auto failed = fetch();
    EXPECT_EQ(last_range(), "bytes=400-");
    if (!c.why) {
      EXPECT_FALSE(failed);
      EXPECT_EQ(read(final_file()), body_);
      EXPECT_FALSE(files::exists(part()));
    } else {
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->why, *c.why);
      EXPECT_EQ(failed->path, "props/cat.png");
      EXPECT_EQ(read(part()), body_.substr(0, 400));
      (void)files::remove(part());
    }
  }
}

// Only a plain file of our own is resumed: a link at the part's name is neither measured nor
// written through (the file it leads to keeps its bytes), and a pipe there holds nothing.
TEST_F(Download, ALinkOrPipeAtThePartIsClearedAndTheFileFetchedWhole) {
  service_->on(url_, ::qvcam::testing::file(body_));
  const auto outside = data_.path() / "outside.png";
  for (const char* odd : {"link", "pipe"}) {
    SCOPED_TRACE(odd);
    (void)files::remove(final_file());
    write(outside, body_.substr(0, 400));
    if (std::string(odd) == "link")
      std::filesystem::create_symlink(outside, part());
    else
      ASSERT_EQ(::mkfifo(part().c_str(), 0600), 0);
    EXPECT_FALSE(fetch());
    EXPECT_EQ(last_range(), std::nullopt);
    EXPECT_EQ(read(final_file()), body_);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(part())));
    EXPECT_EQ(read(outside), body_.substr(0, 400));
  }
}

TEST_F(Download, AWholePartialFileMeets416AndIsHashedOnceWithoutReadingItAgain) {
  write(part(), body_);
  service_->on(url_, ::qvcam::testing::file(body_));
  std::atomic<int> part_opens{0};
  files::ScopedFaults count([&](files::Op op, const std::filesystem::path& p) -> std::optional<int> {
    if (op == files::Op::open && p == part()) ++part_opens;
    return std::nullopt;
  });
  EXPECT_FALSE(fetch());
  EXPECT_EQ(last_range(), "bytes=1000-");
  EXPECT_EQ(read(final_file()), body_);
  // One open to hash the kept part, one to append to it; none to hash it again at the check.
  EXPECT_EQ(part_opens.load(), 2);
}

// The answer's headers came and the connection dropped before the body's first byte: a body
// that stopped, not a connection to try again.
TEST_F(Download, ADropAfterTheHeadersIsABodyThatStopped) {
  Reply dropped = ::qvcam::testing::file(body_);
  dropped.close_after = 0;
  service_->on(url_, dropped);
  auto failed = fetch();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->why, "stalled (partial kept)");
  EXPECT_EQ(requests(url_), 1u);
}

TEST_F(Download, ACutBodyKeepsWhatCameAndAShortOneIsThrownAway) {
  Reply cut = ::qvcam::testing::file(body_);
  cut.close_after = 300;
  Reply short_body = ::qvcam::testing::file(body_.substr(0, 700));  // ends cleanly, too early
  service_->script(url_, {cut, short_body, ::qvcam::testing::file(body_)});
  auto first = fetch();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->why, "stalled (partial kept)");
  auto kept = read(part());
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LE(kept.size(), 300u);
  EXPECT_EQ(kept, body_.substr(0, kept.size()));
  // The second answer starts where the first stopped and ends at byte 700 without an error: what
  // the server holds is shorter than the entry, so the part goes and the next try starts afresh.
  auto second = fetch();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->why, "failed its size or SHA-256 check");
  EXPECT_EQ(last_range(), fmt::format("bytes={}-", kept.size()));
  EXPECT_FALSE(files::exists(part()));
  EXPECT_FALSE(fetch());
  EXPECT_EQ(last_range(), std::nullopt);
  EXPECT_EQ(read(final_file()), body_);
}

TEST_F(Download, AShortPartMeeting416IsThrownAwayNotAskedForAgain) {
  // A part of 700 bytes from an earlier run, and a server that holds only those 700.
  write(part(), body_.substr(0, 700));
  service_->on(url_, ::qvcam::testing::file(body_.substr(0, 700)));
  auto failed = fetch();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->why, "failed its size or SHA-256 check");
  EXPECT_EQ(last_range(), "bytes=700-");
  EXPECT_FALSE(files::exists(part()));
}

// The request time-out is an idle limit: a body that keeps coming for longer than the limit
// completes, one that stops (and stays silent until the service stops) fails at the limit with
// the part kept. The gaps are far below the limit, so a busy machine does not stretch one past it.
TEST_F(Download, TheTimeLimitIsForSilenceNotForTheWholeTransfer) {
  const std::chrono::milliseconds limit(1500);
  service_client_ = client(limit);

  Reply trickle = ::qvcam::testing::file(body_);
  trickle.trickle = std::chrono::milliseconds(10);
  trickle.piece = 5;  // 200 pieces: at least 2 s
  service_->on(url_, trickle);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch());
  EXPECT_GT(std::chrono::steady_clock::now() - started, limit);
  EXPECT_EQ(read(final_file()), body_);

  ASSERT_TRUE(files::remove(final_file()));
  Reply silent = ::qvcam::testing::file(body_);
  silent.silent_after = 400;
  service_->on(url_, silent);
  auto failed = fetch();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->why, "stalled (partial kept)");
  EXPECT_EQ(read(part()), body_.substr(0, 400));
  // One request: a time-out is not resent.
  EXPECT_EQ(requests(url_), 2u);
}

// A file another account can write may be of any length, and grow while it is read: a hash that
// knows the listed length reads nothing of a file of another length, and stops one byte past it.
TEST_F(Download, AHashReadsNoFurtherThanTheListedLength) {
  const auto file = data_.path() / "listed.png";
  write(file, body_);
  const uint64_t listed = body_.size();
  struct Case {
    const char* what;
    uint64_t length_at_open;
    uint64_t grows_by;  // at the first read
    bool hashed;
  };
  const std::vector<Case> cases{{"the listed length", listed, 0, true},
                                {"one byte short", listed - 1, 0, false},
                                {"one byte more", listed + 1, 0, false},
                                {"huge and sparse", uint64_t{8} << 40, 0, false},
                                {"growing while read", listed, 1 << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(file, body_);
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(c.length_at_open)), 0);
    for (bool held : {false, true}) {
      uint64_t grown = 0;
      int reads = 0;
      files::ScopedFaults reading([&](files::Op op, const std::filesystem::path& p) -> std::optional<int> {
        if (op != files::Op::read || p != file) return std::nullopt;
        // Far more pieces than the listed length takes is a read past it.
        if (++reads > 4) return EIO;
        if (c.grows_by && !grown) {
          grown = c.grows_by;
          EXPECT_EQ(::truncate(file.c_str(), static_cast<off_t>(c.length_at_open + grown)), 0);
        }
        return std::nullopt;
      });
      std::optional<std::string> digest;
      if (held) {
        auto opened = files::open_below(data_.path(), "listed.png");
        ASSERT_TRUE(opened);
        digest = hash_held(*opened, listed);
      } else {
        digest = hash_file(file, listed);
      }
      EXPECT_EQ(digest.has_value(), c.hashed) << (held ? "held" : "by name");
      if (c.hashed) EXPECT_EQ(*digest, entry_.sha256);
      // A length other than the listed one at the open is not read at all.
      EXPECT_LE(reads, c.length_at_open == listed ? 2 : 0) << (held ? "held" : "by name");
      ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(c.length_at_open)), 0);
    }
  }
}

TEST(DownloadWindow, JudgedOnlyWhenTwentySecondsOldAgainst64KiBASecond) {
  using std::chrono::milliseconds;
  const struct {
    std::chrono::nanoseconds elapsed;
    uint64_t bytes;
    WindowVerdict verdict;
  } cases[] = {
      {milliseconds(19'999), 0, WindowVerdict::open},
      {milliseconds(20'000), 1'000'000, WindowVerdict::too_slow},  // 1,310,720 is greater
      {milliseconds(20'000), 1'310'719, WindowVerdict::too_slow},
      {milliseconds(20'000), 1'310'720, WindowVerdict::fast_enough},  // exactly the rate
      {milliseconds(21'000), 1'400'000, WindowVerdict::fast_enough},  // 1,376,256 is not greater
      {milliseconds(20'500), 1'343'487, WindowVerdict::too_slow},     // the fraction counts
      {milliseconds(20'500), 1'343'488, WindowVerdict::fast_enough},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge_window(c.elapsed, c.bytes), c.verdict) << c.elapsed.count() << " ns, " << c.bytes;
}

TEST_F(Download, WrongContentOrLengthIsThrownAway) {
  struct Case {
    const char* name;
    std::string served;
  };
  std::string wrong = body_;
  wrong[500] ^= 1;
  for (const Case& c : {Case{"one byte longer", body_ + "x"}, Case{"same length, other bytes", wrong}}) {
    SCOPED_TRACE(c.name);
    Reply r = ::qvcam::testing::file(c.served);
    service_->on(url_, r);
    auto failed = fetch();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->why, "failed its size or SHA-256 check");
    EXPECT_FALSE(files::exists(part()));
    EXPECT_FALSE(files::exists(final_file()));
  }
}

TEST_F(Download, ServiceAndDiskFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<files::Op> fault;
    std::string why;
  };
  std::vector<Case> cases{
      {"not on the server", ::qvcam::testing::status(404), std::nullopt, "not on the server"},
      {"unexpected status", ::qvcam::testing::status(500), std::nullopt, "stalled (partial kept)"},
      {"part cannot be opened", ::qvcam::testing::file(body_), files::Op::open, "cannot write"},
      {"disk full on a write", ::qvcam::testing::file(body_), files::Op::append, "cannot write (disk full?)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->on(url_, c.reply);
    std::optional<files::ScopedFaults> faults;
    if (c.fault)
      faults.emplace([&](files::Op op, const std::filesystem::path& p) -> std::optional<int> {
        if (op == *c.fault && p == part()) return ENOSPC;
        return std::nullopt;
      });
    auto failed = fetch();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->why, c.why);
    EXPECT_FALSE(files::exists(final_file()));
  }
}

TEST_F(Download, ALineThatStaysTooSlowStopsAfterEightTriesKeepingThePart) {
  body_ = bytes_of(2'000'000);
  entry_.sha256 = sha256_hex(body_);
  entry_.size = body_.size();
  url_ = "/c/" + entry_.sha256;
  service_->on(url_, ::qvcam::testing::file(body_));
  // Every piece written takes 21 s of the clock: far below 64 KiB a second.
  files::ScopedFaults slow([&](files::Op op, const std::filesystem::path& p) -> std::optional<int> {
    if (op == files::Op::append && p == part()) clock_.advance(std::chrono::seconds(21));
    return std::nullopt;
  });
  auto failed = fetch();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->why, "stalled (too slow, partial kept)");
  EXPECT_EQ(requests(url_), 8u);
  std::string text = log();
  size_t retries = 0;
  for (size_t at = text.find("props/cat.png: the connection was too slow ("); at != std::string::npos;
       at = text.find("props/cat.png: the connection was too slow (", at + 1))
    ++retries;
  EXPECT_EQ(retries, 7u);
  EXPECT_THAT(text, HasSubstr(" KB in 20 s); trying again from where it stopped"));
  EXPECT_THAT(
      text,
      HasSubstr(
          "props/cat.png: the connection stayed too slow (8 tries); stopped, the part that came is kept"));
  auto kept = read(part());
  EXPECT_GT(kept.size(), 0u);
  EXPECT_EQ(kept, body_.substr(0, kept.size()));
}

}  // namespace
}  // namespace qvcam::content

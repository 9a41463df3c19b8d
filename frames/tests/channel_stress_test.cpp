// Many processes on one channel: a writer process publishes through the frame sink as fast as
// it can while reader processes follow the readers' rules (sequence lock checked before and
// after the copy, with a fence between). No torn picture may ever be taken as complete.
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "frames/frame_sink.h"
#include "frames/tests/test_channel.h"

namespace qvcam::frames {
namespace {

using namespace channel;
using testing::TestChannel;
using testing::unique_channel_name;

constexpr size_t kWords = kFrameBytes / 8;
constexpr int64_t kPatterns = 7;  // coprime to the three slots: pictures k and k+3 always differ

uint64_t mix(uint64_t x) {  // splitmix64
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Picture k: word 0 is k, the middle is pattern k mod 7, the last word a checksum of the rest.
class Pictures {
 public:
  Pictures() {
    for (int64_t p = 0; p < kPatterns; ++p) {
      auto& words = patterns_[p];
      words.resize(kWords);
      uint64_t sum = 0;
      for (size_t i = 1; i + 1 < kWords; ++i) sum ^= words[i] = mix(static_cast<uint64_t>(p) * kWords + i);
      sums_[p] = sum;
    }
  }
  // Fills `out` with picture k (reusing pattern storage keeps the writer at memcpy speed).
  std::vector<uint64_t>& make(int64_t k) {
    auto& words = patterns_[k % kPatterns];
    words[0] = static_cast<uint64_t>(k);
    words[kWords - 1] = checksum(k);
    return words;
  }
  // True when `words` is exactly one whole picture; its sequence goes to `seq`.
  bool whole(const uint64_t* words, int64_t& seq) const {
    seq = static_cast<int64_t>(words[0]);
    if (seq <= 0) return false;
    const auto& pattern = patterns_[seq % kPatterns];
    return std::memcmp(words + 1, pattern.data() + 1, (kWords - 2) * 8) == 0 &&
           words[kWords - 1] == checksum(seq);
  }

 private:
  uint64_t checksum(int64_t k) const { return sums_[k % kPatterns] ^ mix(static_cast<uint64_t>(k)); }
  std::array<std::vector<uint64_t>, kPatterns> patterns_;
  std::array<uint64_t, kPatterns> sums_{};
};

// The readers' side of the channel, written from the readers' rules and nothing else.
class RuleReader {
 public:
  enum Result { fresh = 0, nothing_new = 1, stale = 2, no_picture = 3, test_picture = 4 };
  explicit RuleReader(std::byte* view) : view_(view) {}

  // `copy` moves the slot's bytes; `changed` tells a copy that the lock check threw away.
  template <class Copy>
  Result read(uint64_t* dest, int64_t& seq_out, bool& changed, Copy copy) {
    changed = false;
    int64_t now = mf_system_time();
    header_i64(view_, offset::reader_heartbeat).exchange(now);
    if (header_u32(view_, offset::test_picture).load() != 0) return test_picture;
    int64_t seq = header_i64(view_, offset::latest).load(std::memory_order_acquire);
    if (seq <= 0) return no_picture;
    uint32_t slot = slot_of(seq);
    int64_t l1 = header_i64(view_, slot_lock_offset(slot)).load(std::memory_order_acquire);
    int64_t t = header_i64(view_, slot_time_offset(slot)).load(std::memory_order_relaxed);
    if (l1 & 1) return nothing_new;
    if (saturating_sub(now, t) > kStaleAfter) return stale;
    if (seq == last_seen_) return nothing_new;
    copy(dest, view_ + slot_data_offset(slot));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    int64_t l2 = header_i64(view_, slot_lock_offset(slot)).load(std::memory_order_relaxed);
    if (l2 != l1) {
      changed = true;
      return nothing_new;
    }
    last_seen_ = seq;
    seq_out = seq;
    return fresh;
  }

 private:
  std::byte* view_;
  int64_t last_seen_ = 0;
};

// Shared by the test and its child processes (an anonymous shared mapping made before fork).
struct Tally {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> attempts{0};      // every read
  std::atomic<int64_t> copies{0};        // reads that copied a slot
  std::atomic<int64_t> fresh{0};         // copies taken as complete
  std::atomic<int64_t> changed{0};       // copies thrown away by the lock check
  std::atomic<int64_t> torn_taken{0};    // copies taken as complete that were not one whole picture
  std::atomic<int64_t> torn_caught{0};   // thrown-away copies that were indeed torn
  std::atomic<int64_t> out_of_place{0};  // a whole picture in a slot its sequence does not map to
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

TEST(ChannelStress, TheCheckerTellsATornPictureFromAWholeOne) {
  Pictures pictures;
  std::vector<uint64_t> a = pictures.make(10), b = pictures.make(13);
  int64_t seq = 0;
  EXPECT_TRUE(pictures.whole(a.data(), seq));
  EXPECT_EQ(seq, 10);
  for (size_t cut : {size_t{1}, kWords / 2, kWords - 1}) {
    std::vector<uint64_t> torn = a;
    std::copy(b.begin() + static_cast<ptrdiff_t>(cut), b.end(), torn.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_FALSE(pictures.whole(torn.data(), seq)) << cut;
  }
  std::vector<uint64_t> flipped = a;
  flipped[kWords / 3] ^= 1;
  EXPECT_FALSE(pictures.whole(flipped.data(), seq));
}

TEST(ChannelStress, NoTornPictureIsTakenAsCompleteAcrossProcesses) {
  // At least this many reads by the reader rules, of which at least this many copied a slot: the
  // readers go on until both are reached, however long a busy machine makes them take. The copies
  // bound keeps a slow machine (sanitizers, two cores) within the test runner's limit.
  constexpr int64_t kReadsWanted = 100'000;
  constexpr int64_t kCopiesWanted = 5'000;
  constexpr int kReaders = 4;

  TestChannel ch(unique_channel_name("stress"));
  ASSERT_TRUE(ch.ok());
  ch.init_header();
  Pictures pictures;
  void* shared = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  Tally& tally = *new (shared) Tally;

  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    std::string name = ch.name();
    FrameSink sink(system_clock(), mf_system_time, [&] { return std::vector{name}; });
    for (int64_t k = 1; !tally.stop.load(std::memory_order_relaxed); ++k) {
      auto& words = pictures.make(k);
      sink.push_frame(std::as_bytes(std::span(words)));
    }
    _exit(sink.unpublished() == 0 ? 0 : 3);
  }

  std::vector<pid_t> readers;
  for (int r = 0; r < kReaders; ++r) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto mapping = shm::SharedMemory::open_existing(ch.name(), kMappingBytes);
      if (!mapping.ok()) _exit(4);
      RuleReader reader(mapping->data());
      std::vector<uint64_t> dest(kWords);
      // Half the readers copy in small pieces and give up the processor between them, so the
      // writer laps them mid-copy often; the other half copy at full speed.
      bool slow = r % 2 == 1;
      auto copy = [slow](uint64_t* to, const std::byte* from) {
        if (!slow) {
          std::memcpy(to, from, kFrameBytes);
          return;
        }
        constexpr size_t kPiece = 64 * 1024;
        auto* out = reinterpret_cast<std::byte*>(to);
        for (size_t at = 0; at < kFrameBytes; at += kPiece) {
          std::memcpy(out + at, from + at, std::min(kPiece, kFrameBytes - at));
          sched_yield();
        }
      };
      // Until the reads are done, or the writer ended early (the test then fails on its status).
      while ((tally.copies.load(std::memory_order_relaxed) < kCopiesWanted ||
              tally.attempts.load(std::memory_order_relaxed) < kReadsWanted) &&
             !tally.stop.load(std::memory_order_relaxed)) {
        int64_t seq = 0, content = 0;
        bool changed = false;
        auto result = reader.read(dest.data(), seq, changed, copy);
        tally.attempts.fetch_add(1, std::memory_order_relaxed);
        if (result == RuleReader::nothing_new && !changed) {
          sched_yield();  // polling: leave the processor to the writer
        } else if (result == RuleReader::fresh) {
          tally.copies++;
          tally.fresh++;
          if (!pictures.whole(dest.data(), content)) {
            tally.torn_taken++;
          } else if (content < seq || slot_of(content) != slot_of(seq)) {
            tally.out_of_place++;  // only a newer picture of the same slot may stand there
          }
        } else if (changed) {
          tally.copies++;
          tally.changed++;
          if (!pictures.whole(dest.data(), content)) tally.torn_caught++;
        }
      }
      _exit(0);
    }
    readers.push_back(pid);
  }

  // The readers end once their reads are done; a writer that ends first stops them too.
  int writer_status = -1;
  for (size_t left = readers.size(); left > 0;) {
    int status = 0;
    pid_t ended = waitpid(-1, &status, 0);
    ASSERT_GT(ended, 0);
    if (ended == writer) {
      writer_status = status;
      tally.stop = true;
      continue;
    }
    if (std::find(readers.begin(), readers.end(), ended) == readers.end()) continue;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
    --left;
  }
  tally.stop = true;
  if (writer_status < 0) {
    ASSERT_EQ(waitpid(writer, &writer_status, 0), writer);
  }
  EXPECT_TRUE(WIFEXITED(writer_status) && WEXITSTATUS(writer_status) == 0)
      << "writer status " << writer_status;

  std::printf("reads %lld, copies %lld, taken %lld, thrown away %lld (%lld of them torn), published %lld\n",
              static_cast<long long>(tally.attempts.load()), static_cast<long long>(tally.copies.load()),
              static_cast<long long>(tally.fresh.load()), static_cast<long long>(tally.changed.load()),
              static_cast<long long>(tally.torn_caught.load()),
              static_cast<long long>(ch.i64(offset::latest)));
  EXPECT_GE(tally.attempts.load(), kReadsWanted);
  EXPECT_GE(tally.copies.load(), kCopiesWanted);
  EXPECT_EQ(tally.torn_taken.load(), 0);
  EXPECT_EQ(tally.out_of_place.load(), 0);
  EXPECT_GT(tally.fresh.load(), 0);
  // Every lock word ends even: the writer finished each slot it began.
  for (uint32_t s = 0; s < kSlotCount; ++s) EXPECT_EQ(ch.i64(slot_lock_offset(s)) & 1, 0) << s;
  munmap(shared, sizeof(Tally));
}

}  // namespace
}  // namespace qvcam::frames

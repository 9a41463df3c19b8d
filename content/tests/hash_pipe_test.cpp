// The hashing thread's digests against a plain SHA-256 of the same bytes: pieces that wrap
// round the buffers, several digests waiting at once, and empty ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "content/hash_pipe.h"
#include "content/tests/service_fixture.h"

namespace qvcam::content {
namespace {

using testing::sha256_hex;

std::string bytes_of(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
  return s;
}

// Feeds `data` through the pipe in pieces of at most `piece` bytes.
void feed(HashPipe& pipe, std::string_view data, size_t piece) {
  while (!data.empty()) {
    size_t n = std::min({piece, pipe.piece_size(), data.size()});
    std::memcpy(pipe.buffer(), data.data(), n);
    pipe.hand_over(n);
    data.remove_prefix(n);
  }
}

TEST(HashPipe, DigestsMatchAPlainHashOfTheSameBytesInOrder) {
  struct Case {
    const char* name;
    size_t piece_size, pieces;
    std::vector<size_t> lengths;  // one digest each
    size_t lag;                   // digests closed before the oldest is taken
  };
  std::vector<Case> cases{
      {"one long stream round the buffers many times", 4096, 2, {1'000'003}, 0},
      {"short pieces, an empty digest between", 64, 3, {5, 0, 64, 65, 200}, 0},
      {"several digests closed before any is taken", 1000, 4, {999, 1, 4000, 0, 1001, 2500}, 5},
      {"a piece size the pieces do not fill", 65'536, 8, {10, 20, 30}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HashPipe pipe(c.piece_size, c.pieces);
    std::vector<std::string> data, got;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      data.push_back(bytes_of(c.lengths[i], static_cast<unsigned>(i)));
      feed(pipe, data.back(), i % 2 ? c.piece_size / 3 + 1 : c.piece_size);
      pipe.end_digest();
      if (i >= c.lag) got.push_back(pipe.take_digest());
    }
    while (got.size() < data.size()) got.push_back(pipe.take_digest());
    for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(got[i], sha256_hex(data[i])) << "digest " << i;
  }
}

TEST(HashPipe, AnUnfinishedDigestIsDroppedWithThePipe) {
  // A download that fails part-way leaves pieces that are never closed into a digest.
  HashPipe pipe(1024, 2);
  feed(pipe, bytes_of(10'000, 3), 1024);
  pipe.end_digest();
  feed(pipe, bytes_of(5'000, 4), 1024);
  EXPECT_EQ(pipe.take_digest(), sha256_hex(bytes_of(10'000, 3)));
}

}  // namespace
}  // namespace qvcam::content

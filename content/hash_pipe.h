#pragma once
// SHA-256 on a thread of its own, so that hashing a download or an unpacked file overlaps the
// reads and writes around it. The caller fills the pipe's buffers in turn and hands each piece
// over; the digests are those of one Sha256 fed the same pieces in the same order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "content/download.h"

namespace qvcam::content {

class HashPipe {
 public:
  // `pieces` buffers of `piece_size` bytes: at most that many pieces wait for the hash, so the
  // reader runs at most that far ahead. When no thread can be started, pieces are hashed as
  // they are handed over.
  explicit HashPipe(size_t piece_size, size_t pieces = 4);
  ~HashPipe();
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  size_t piece_size() const { return piece_size_; }
  // The next buffer to fill, `piece_size` bytes; waits while every buffer is queued. It stays
  // the caller's, untouched by the pipe, until it is handed over. The caller's thread.
  char* buffer();
  // Queues the first `n` bytes of the buffer last given by `buffer` for the current digest; the
  // caller leaves that buffer alone from now on. The caller's thread.
  void hand_over(size_t n);
  // Closes the current digest: the pieces handed over since the last close form it, and later
  // pieces start the next one. The caller's thread.
  void end_digest();
  // The oldest closed digest not taken yet, as 64 lower-case hexadecimal characters; waits for
  // its hash to finish. Only after an `end_digest` that it answers. The caller's thread.
  std::string take_digest();

 private:
  struct Piece {
    size_t slot = 0;
    size_t size = 0;
    bool ends_digest = false;
  };
  void run();  // the hashing thread

  const size_t piece_size_;
  const size_t slots_;
  std::vector<char> storage_;  // `slots_` buffers, one after the other
  std::mutex mutex_;
  std::condition_variable queued_;  // to the hashing thread: a piece, or stop
  std::condition_variable hashed_;  // to the caller: a buffer free again, or a digest ready
  std::deque<Piece> queue_;
  std::deque<std::string> digests_;
  size_t handed_ = 0;  // pieces handed over so far
  size_t freed_ = 0;   // of those, pieces hashed, their buffers free again
  bool stop_ = false;
  Sha256 inline_hash_;  // without a thread: the current digest, fed at once
  std::thread thread_;
};

}  // namespace qvcam::content

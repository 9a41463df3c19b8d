/*
 * Runs SHA-256 on a worker thread over a ring of `slots_` equal buffers. The caller takes a slot
 * from `buffer`, fills it and queues it with `hand_over`; the worker pops pieces under `mutex_`,
 * hashes them with the lock released, then marks the slot free or stores a closed digest and
 * signals `hashed_`. `handed_` and `freed_` together decide when a slot may be reused. When no
 * thread starts, the caller's own thread feeds `inline_hash_`, and `handed_` stays zero, so slot 0
 * is always reused.
 */
#include "content/hash_pipe.h"

#include <system_error>

#include "platform/threads.h"

namespace qvcam::content {

HashPipe::HashPipe(size_t piece_size, size_t pieces)
    : piece_size_(piece_size), slots_(pieces < 2 ? 2 : pieces), storage_(piece_size_ * slots_) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: hand_over hashes on the caller's thread, which is slower but the same.
  }
}

HashPipe::~HashPipe() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

char* HashPipe::buffer() {
  std::unique_lock lock(mutex_);
  // With 4 slots, 6 handed over and 2 freed, 4 pieces are still outstanding, so this waits until
  // the worker frees one.
  hashed_.wait(lock, [&] { return handed_ - freed_ < slots_; });
  return storage_.data() + (handed_ % slots_) * piece_size_;
}

void HashPipe::hand_over(size_t n) {
  const size_t slot = handed_ % slots_;
  if (!thread_.joinable()) {
    inline_hash_.update({storage_.data() + slot * piece_size_, n});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({slot, n, false});
    ++handed_;
  }
  queued_.notify_one();
}

void HashPipe::end_digest() {
  if (!thread_.joinable()) {
    digests_.push_back(inline_hash_.hex());
    inline_hash_ = Sha256();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({0, 0, true});
  }
  queued_.notify_one();
}

std::string HashPipe::take_digest() {
  std::unique_lock lock(mutex_);
  hashed_.wait(lock, [&] { return !digests_.empty(); });
  std::string digest = std::move(digests_.front());
  digests_.pop_front();
  return digest;
}

void HashPipe::run() {
  set_current_thread_name("content-hash");
  Sha256 hash;
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Stop ends the thread at once, even with pieces still queued.
    if (stop_) return;
    const Piece piece = queue_.front();
    queue_.pop_front();
    // Hashing outside the lock lets the caller keep filling and queueing slots meanwhile.
    lock.unlock();
    std::string digest;
    if (piece.ends_digest) {
      digest = hash.hex();
      hash = Sha256();
    } else {
      hash.update({storage_.data() + piece.slot * piece_size_, piece.size});
    }
    lock.lock();
    // A digest marker holds no slot and was never counted in `handed_`, so it does not advance
    // `freed_`.
    if (piece.ends_digest)
      digests_.push_back(std::move(digest));
    else
      ++freed_;
    hashed_.notify_one();
  }
}

}  // namespace qvcam::content

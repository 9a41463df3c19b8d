#pragma once
// A one-message channel from a worker back to the thread that waits for its answer: the sender
// is handed to the worker with the request, the receiver stays with the requester.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qvcam {

// One reply, handed over once. Dropping the sending end without a reply wakes the waiter with
// nothing; dropping the receiving end makes the send report that nobody listens.
template <class T>
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    close();
    slot_ = std::move(other.slot_);
    return *this;
  }
  ~ReplySender() { close(); }

  // False when the requester no longer waits; the value is then dropped. Never waits. Any thread.
  bool send(T value) {
    if (!slot_) return false;
    bool delivered = false;
    {
      std::lock_guard g(slot_->mutex);
      if (!slot_->receiver_gone) {
        slot_->value = std::move(value);
        delivered = true;
      }
    }
    close();
    return delivered;
  }

 private:
  void close() {
    if (!slot_) return;
    {
      std::lock_guard g(slot_->mutex);
      slot_->sender_gone = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }
  std::shared_ptr<ReplySlot<T>> slot_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ~ReplyReceiver() {
    if (!slot_) return;
    std::lock_guard g(slot_->mutex);
    slot_->receiver_gone = true;
  }

  // Waits without a time limit for the reply, or for the sender to go without one. Blocks.
  std::optional<T> wait() {
    std::unique_lock lock(slot_->mutex);
    slot_->cv.wait(lock, [&] { return slot_->sender_gone; });
    return std::move(slot_->value);
  }

 private:
  std::shared_ptr<ReplySlot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto slot = std::make_shared<ReplySlot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

}  // namespace qvcam

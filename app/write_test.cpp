#include "app/write_test.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/files.h"
#include "platform/folder_tree.h"
#include "platform/threads.h"

namespace qvcam::app {
namespace {

// One bool carried from the probe thread; shared so a late answer outlives the caller safely.
struct Answer {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<bool> value;
};

void write_test_thread(std::filesystem::path folder, std::shared_ptr<Answer> answer) {
  bool ok = false;
  if (files::create_folders(folder)) {
    auto probe = folder / ".write-test";
    // A read-only probe cannot be replaced, as on Windows, and stays: the folder does not take
    // our files. Any other old entry at the name (a link, a pipe) is cleared, never written
    // through or waited on.
    auto old = files::metadata(probe, /*follow_links=*/false);
    if (old && old->kind == files::Kind::file && files::is_read_only(probe)) {
      ok = false;
    } else {
      ok = files::write_work_file(probe, "x").ok();
      (void)files::remove(probe);
    }
  }
  std::lock_guard g(answer->mutex);
  answer->value = ok;
  answer->ready.notify_all();
}

}  // namespace

bool folder_write_test(const std::filesystem::path& folder, Clock& clock) {
  auto answer = std::make_shared<Answer>();
  auto deadline = clock.now() + std::chrono::seconds(4);
  spawn_detached([folder, answer] { write_test_thread(folder, answer); });
  std::unique_lock lock(answer->mutex);
  clock.wait_until(lock, answer->ready, deadline, [&] { return answer->value.has_value(); });
  return answer->value.value_or(false);
}

}  // namespace qvcam::app

#pragma once
// The pages' content commands: how complete each folder is, fetch now, repair; their progress
// events and the sentences the teacher reads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "content/outcome.h"
#include "content/refresh.h"
#include "content/swap.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace qvcam::content {

// Events to every window; a failed emit is ignored.
using Emit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// props/official/animals/farm/cow.png -> props/official/animals; avatar-kit/arms.png -> avatar-kit.
std::string folder_key(const std::string& path);

std::string get_words(const RefreshOutcome& outcome);
std::string repair_words(const RefreshOutcome& outcome);

// Sends "content-progress" {done, total, folder}: at once when done reaches total, otherwise at
// most one every 250 ms. Serialised by its own lock; emits while holding it.
class ProgressReporter {
 public:
  ProgressReporter(Emit emit, std::optional<std::string> folder, Clock& clock);
  void report(uint64_t done, uint64_t total);

 private:
  Emit emit_;
  std::optional<std::string> folder_;
  Clock& clock_;
  std::mutex mutex_;
  MonoTime last_;
};

// "content-progress" {phase "done" or "stopped", folder, words}.
void emit_get_result(const Emit& emit, const std::optional<std::string>& folder,
                     const RefreshOutcome& outcome);

// The blocking jobs of the two fetching commands. `watching`: a class app reads the camera.
RefreshOutcome content_get_job(const std::filesystem::path& folder, const Selection& selection,
                               const std::function<bool()>& watching, const Emit& emit,
                               const std::optional<std::string>& folder_text, Clock& clock);
RefreshOutcome content_repair_job(const std::filesystem::path& folder, const std::function<bool()>& watching,
                                  const Emit& emit, Clock& clock);

// The commands; each runs on the blocking pool of the command table.
Result<std::string> content_get(const std::optional<std::string>& folder,
                                const std::function<bool()>& watching, const Emit& emit,
                                Clock& clock = system_clock());
Result<std::string> content_repair(const std::function<bool()>& watching, const Emit& emit,
                                   Clock& clock = system_clock());
// {"folders": [{key, total, here, bytes_total, bytes_here}, ...]} in byte order of key.
nlohmann::ordered_json content_folders();

// Bytes of the file this account already fetched into its staging folder (whole or partial), of
// the staging folder as `staged_sizes` listed it.
uint64_t staged_bytes(const StagedSizes& staged, const std::string& sha256, uint64_t size);

}  // namespace qvcam::content

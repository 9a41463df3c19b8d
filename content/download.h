#pragma once
// One file of the picture list, or one archive, fetched into the staging folder as a complete,
// checked file: resumed from the bytes already there, hashed while it is written.
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "content/records.h"
#include "content/service_client.h"
#include "platform/shared_folder.h"

namespace qvcam::content {

// Incremental SHA-256, formatted as 64 lower-case hexadecimal characters.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  std::string hex();  // ends the hash

 private:
  crypto_hash_sha256_state state_;
};

std::string hex_text(const unsigned char* bytes, size_t n);

// The SHA-256 of a file's bytes; nothing when it cannot be opened or read.
std::optional<std::string> hash_file(const std::filesystem::path& file);

// The SHA-256 of a held file's bytes, read from its start through the handle that was checked;
// nothing when a read fails.
std::optional<std::string> hash_held(files::HeldFile& file);

// "<sha256>-<size>": the name of a fetched file in ".staging".
std::string staged_name(std::string_view sha256, uint64_t size);

// The measuring window of a transfer: judged once it is 20 s old; slower than 64 KiB for each
// second of it (the fraction counted) is too slow.
inline constexpr std::chrono::seconds kWindow{20};
inline constexpr double kSlowestRate = 65'536.0;  // bytes a second
enum class WindowVerdict { open, fast_enough, too_slow };
WindowVerdict judge_window(std::chrono::nanoseconds elapsed, uint64_t bytes);

struct FetchFailure {
  std::string path;
  std::string why;
};

// Brings `entry` to `staging`/<staged name>. Nothing on success. Blocking worker; may run for
// hours on a slow line. Logs (tag "content") the slowness tries.
std::optional<FetchFailure> fetch_file(const std::filesystem::path& staging, const Entry& entry,
                                       ServiceClient& service);

}  // namespace qvcam::content

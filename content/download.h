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
#include <vector>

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

// The one rule of every hash of a file a signed list gives a length: the file counts as changed,
// and is not read, when its length is another, and the hash stops one byte past that length, so a
// file that grows (or shrinks) while it is read counts as changed too. Any file of the shared folder
// may be another account's, of any size.
//
// The SHA-256 of a file's bytes when it has `listed_size` of them; nothing when it cannot be opened
// or read, or has another length.
std::optional<std::string> hash_file(const std::filesystem::path& file, uint64_t listed_size);
// The same for a held file, read from its start through the handle that was checked.
std::optional<std::string> hash_held(files::HeldFile& file, uint64_t listed_size);
// Whether a held file holds one of `signed_bytes`: hashed only when its length is one of theirs.
bool holds_one_of(files::HeldFile& file, const std::vector<SignedBytes>& signed_bytes);
// Whether `signed_bytes` gives some file the length `size`.
bool has_length(const std::vector<SignedBytes>& signed_bytes, uint64_t size);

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

#include "content/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "content/hash_pipe.h"
#include "content/root.h"
#include "platform/files.h"
#include "platform/log.h"

namespace qvcam::content {
namespace {

constexpr size_t kBuffer = 262'144;  // a transfer's piece: the body lands here straight from the connection
constexpr size_t kHashPiece = 262'144;
constexpr uint64_t kFlushEvery = 8 << 20;
constexpr int kTries = 8;

FetchFailure fail(const Entry& e, std::string why) { return {e.path, std::move(why)}; }

// Content-Range of a 206 must name a range that begins at `offset`.
bool range_starts_at(const std::optional<std::string>& header, uint64_t offset) {
  if (!header || header->empty()) return false;
  for (char c : *header) {
    auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  std::string_view v(*header);
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  v = v.substr(0, v.find('-'));
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  return n == offset;
}

std::optional<uint64_t> length_of(const std::filesystem::path& file) {
  auto meta = files::metadata(file, true);
  if (!meta || meta->kind != files::Kind::file) return std::nullopt;
  return meta->size;
}

// Hands the partial file's kept prefix to `hash`, read once and no further than the entry's
// length; false when it cannot be read (the check then hashes the whole file instead). No part yet
// is an empty prefix.
bool hash_kept_prefix(const std::filesystem::path& part, uint64_t listed_size, HashPipe& hash, uint64_t& length) {
  length = 0;
  auto reader = files::open_read(part);
  if (!reader) return true;
  while (length < listed_size) {
    char* piece = hash.buffer();
    auto n = reader->read(piece, static_cast<size_t>(std::min<uint64_t>(hash.piece_size(), listed_size - length)));
    if (!n) return false;
    if (*n == 0) return true;
    hash.hand_over(*n);
    length += *n;
  }
  return true;
}

}  // namespace

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, digest);
  return hex_text(digest, sizeof digest);
}

std::string hex_text(const unsigned char* bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

namespace {

// The hash of what `read(at, buffer, n)` gives from the start, when it gives exactly `listed_size`
// bytes: reading stops one byte past them.
template <class ReadAt>
std::optional<std::string> hash_listed(uint64_t length_at_open, uint64_t listed_size, ReadAt read) {
  if (length_at_open != listed_size) return std::nullopt;
  const uint64_t most = listed_size == UINT64_MAX ? listed_size : listed_size + 1;
  Sha256 hash;
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(kHashPiece, most)));
  uint64_t at = 0;
  while (at < most) {
    auto n = read(at, buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), most - at)));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    hash.update({buffer.data(), *n});
    at += *n;
  }
  if (at != listed_size) return std::nullopt;
  return hash.hex();
}

}  // namespace

std::optional<std::string> hash_file(const std::filesystem::path& file, uint64_t listed_size) {
  auto reader = files::open_read(file);
  if (!reader) return std::nullopt;
  return hash_listed(reader->size(), listed_size, [&](uint64_t, char* buffer, size_t n) -> Result<size_t> {
    auto got = reader->read(buffer, n);
    if (!got && got.error().code == EPIPE) return size_t{0};
    return got;
  });
}

std::optional<std::string> hash_held(files::HeldFile& file, uint64_t listed_size) {
  return hash_listed(file.size(), listed_size,
                     [&](uint64_t at, char* buffer, size_t n) { return file.read_at(at, buffer, n); });
}

bool has_length(const std::vector<SignedBytes>& signed_bytes, uint64_t size) {
  return std::any_of(signed_bytes.begin(), signed_bytes.end(), [&](const SignedBytes& s) { return s.size == size; });
}

bool holds_one_of(files::HeldFile& file, const std::vector<SignedBytes>& signed_bytes) {
  if (!has_length(signed_bytes, file.size())) return false;
  auto digest = hash_held(file, file.size());
  return digest && has_digest(signed_bytes, {*digest, file.size()});
}

std::string staged_name(std::string_view sha256, uint64_t size) { return fmt::format("{}-{}", sha256, size); }

WindowVerdict judge_window(std::chrono::nanoseconds elapsed, uint64_t bytes) {
  if (elapsed < kWindow) return WindowVerdict::open;
  return std::chrono::duration<double>(elapsed).count() * kSlowestRate > static_cast<double>(bytes)
             ? WindowVerdict::too_slow
             : WindowVerdict::fast_enough;
}

std::optional<FetchFailure> fetch_file(const std::filesystem::path& staging, const Entry& entry,
                                       ServiceClient& service) {
  const auto final_file = staging / staged_name(entry.sha256, entry.size);
  const auto part = staging / (staged_name(entry.sha256, entry.size) + ".part");
  // Already there and intact. Only this account's plain file at the name counts, read through
  // the handle that was checked: another account's link or file there is never taken (the swap
  // would refuse it), and the checked download replaces it.
  if (auto held = files::open_below(staging, staged_name(entry.sha256, entry.size));
      held && files::is_own(held->owner()) && hash_held(*held, entry.size) == entry.sha256)
    return std::nullopt;

  Clock& clock = service.clock();
  // The running hash of the part, on a thread of its own: the kept prefix is read once, every
  // byte appended afterwards is handed over as it is written.
  HashPipe hash(kBuffer);
  uint64_t hashed_length = 0;
  // Only a plain file of our own is resumed: a link or pipe at the part's name goes first, so
  // neither its length nor its bytes are taken for a kept prefix.
  (void)files::settle_resumable(part);
  const bool hash_known = hash_kept_prefix(part, entry.size, hash, hashed_length);
  for (int t = 1;; ++t) {
    // Resume from what the partial file holds.
    uint64_t offset = 0;
    if (auto len = length_of(part)) offset = std::min(*len, entry.size);
    // Ask for the rest.
    const std::string url = service.base() + "/c/" + entry.sha256;
    auto answer = paced_send(service, [&](const ServiceClient&) { return file_request(url, offset); });
    if (!answer) return fail(entry, "stalled (partial kept)");
    std::optional<SkipReader> body;
    switch (answer->status()) {
      case 200:
        body.emplace(std::move(answer), offset);
        break;
      case 206:
        if (!range_starts_at(answer->header("Content-Range"), offset))
          return fail(entry, "stalled (partial kept)");
        body.emplace(std::move(answer), 0);
        break;
      case 404:
        return fail(entry, "not on the server");
      case 416:
        answer.reset();
        break;
      default:
        return fail(entry, "stalled (partial kept)");
    }
    // The partial file, open for appending.
    auto out = files::open_resume(part);
    if (!out) return fail(entry, "cannot write");
    // Transfer, stopping one byte past the expected end so a long body shows.
    if (body) {
      uint64_t limit = entry.size - offset + 1;
      MonoTime window_start = clock.now();
      uint64_t window_bytes = 0;
      uint64_t unflushed = 0;
      bool too_slow = false;
      while (limit > 0) {
        char* buffer = hash.buffer();
        auto n = body->read(buffer, static_cast<size_t>(std::min<uint64_t>(limit, kBuffer)));
        if (!n) return fail(entry, "stalled (partial kept)");
        if (*n == 0) break;
        if (auto w = out->write({buffer, *n}); !w) return fail(entry, "cannot write (disk full?)");
        // The install flushes every staged file before the swap: the disk starts on them now.
        if ((unflushed += *n) >= kFlushEvery) {
          out->start_flush();
          unflushed = 0;
        }
        if (hash_known) {
          hash.hand_over(*n);
          hashed_length += *n;
        }
        limit -= *n;
        window_bytes += *n;
        WindowVerdict verdict = judge_window(clock.now() - window_start, window_bytes);
        if (verdict == WindowVerdict::open) continue;
        if (verdict == WindowVerdict::too_slow) {
          too_slow = true;
          break;
        }
        window_start = clock.now();
        window_bytes = 0;
      }
      if (too_slow) {
        if (t == kTries) {
          log_line("content", fmt::format("{}: the connection stayed too slow ({} tries); stopped, the part "
                                          "that came is kept",
                                          entry.path, t));
          return fail(entry, "stalled (too slow, partial kept)");
        }
        log_line("content", fmt::format("{}: the connection was too slow ({} KB in {} s); trying again from "
                                        "where it stopped",
                                        entry.path, window_bytes / 1024, kWindow.count()));
        continue;
      }
    }
    break;  // The body ended; the partial file and the answer close here.
  }
  // The size and SHA-256 check. A body that ended cleanly before the expected length is thrown away like a long one:
  // kept, every later try would ask past the server's end and never finish.
  auto len = length_of(part);
  std::optional<std::string> digest;
  if (len && *len == entry.size) {
    if (hash_known && hashed_length == *len) {
      hash.end_digest();
      digest = hash.take_digest();
    } else {
      digest = hash_file(part, entry.size);
    }
  }
  if (!digest || *digest != entry.sha256) {
    (void)files::remove(part);
    return fail(entry, "failed its size or SHA-256 check");
  }
  if (!files::rename_replace(part, final_file)) return fail(entry, "cannot move the file");
  return std::nullopt;
}

}  // namespace qvcam::content

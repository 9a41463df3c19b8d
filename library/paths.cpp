/*
 * Turns the relative texts the pages send into paths under the library root and makes safe new
 * names. It also finds free numbered names, names and parses the save work files, compares paths
 * the way Windows tells names apart, decodes header values, and retries file steps. Resolving and
 * cleaning run on their own. The write commands pair wait_for_root_before_writing with one of two
 * turns on a single shared mutex: writing_turn is shared among writers, while arranging_turn
 * excludes every writer and every other arranger.
 */
#include "library/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/library_root.h"
#include "core/settings_store.h"
#include "platform/file_ops.h"
#include "platform/log.h"
#include "platform/unicode_text.h"
#include "platform/windows_names.h"

namespace qvcam::library {
namespace {

// Empty parts are dropped, so "a//b/" gives {"a","b"}. The loop runs while i <= size so the last
// part is taken, and i = j + 1 steps past the slash or past the end.
std::vector<std::string_view> split_slashes(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// True only when decoding and re-encoding gives back the same bytes, which is false for an invalid
// sequence.
bool is_utf8(std::string_view name) { return text::encode_utf8(text::decode_utf8(name)) == name; }

bool only_white_space(std::string_view name) {
  for (char32_t c : text::decode_utf8(name))
    if (!text::is_white_space(c)) return false;
  return true;
}

// Strips dots and spaces at both ends: "..a b. " becomes "a b".
std::string trim_dots_spaces(std::string s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == '.' || s[i] == ' ')) ++i;
  return s.substr(i);
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

// A backslash counts as a separator, so "Props\\Cats" walks the same as "Props/Cats".
std::string with_forward_slashes(std::string_view relative) {
  std::string s(relative);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// The components walked from `root`: "." is skipped; a double dot or a colon refuses the path,
// and so, when `strict`, does a name of white space only or one that Windows alters.
std::optional<path> walk_library_path(const path& root, std::string_view slashed, bool strict) {
  path out = root;
  for (auto part : split_slashes(slashed)) {
    if (part == ".") continue;
    // Strict uses the full name rules. Loose refuses only "..", or a part with a colon, so that
    // "Props." still walks and can be compared to Props.
    bool refused =
        strict ? !is_library_name_allowed(part) : part == ".." || part.find(':') != std::string_view::npos;
    if (refused) return std::nullopt;
    out /= path(std::string(part));
  }
  return out;
}

}  // namespace

bool is_library_name_allowed(std::string_view name) {
  // A separator inside a name would be read as two names by every command, and a name that is no
  // UTF-8 comes back from the pages as another text (U+FFFD): neither reaches the entry shown.
  return name != ".." && name.find_first_of(":/\\") == std::string_view::npos && is_utf8(name) &&
         !only_white_space(name) && !windows_names::is_altered_by_windows(name);
}

// The error shows the text with forward slashes, as it was walked.
Result<path> resolve_library_path(const path& root, std::string_view relative) {
  std::string shown = with_forward_slashes(relative);
  auto out = walk_library_path(root, shown, /*strict=*/true);
  if (!out) return Error{"not allowed: " + shown};
  return *out;
}

std::optional<path> library_path_as_written(const path& root, std::string_view relative) {
  return walk_library_path(root, with_forward_slashes(relative), /*strict=*/false);
}

Result<path> resolve_library_path(std::string_view relative) {
  return resolve_library_path(core::library_root(), relative);
}

namespace {

constexpr size_t kNameLength = 80;
// Linux file systems take at most 255 bytes in a name; 80 characters can be 320 bytes of UTF-8.
// (Windows counts 255 UTF-16 units, which 80 characters never reach.)
constexpr size_t kNameBytes = 255;

// The extension must already be lower case, as extension_of gives it.
bool is_known_extension(std::string_view ext) {
  for (const auto& list : {std::span<const std::string_view>(kPictureExtensions),
                           std::span<const std::string_view>(kRecordingExtensions),
                           std::span<const std::string_view>(kFaceFilterExtensions)})
    for (auto e : list)
      if (e == ext) return true;
  return false;
}

size_t utf8_bytes(const std::u32string& chars) { return text::encode_utf8(chars).size(); }

// `name` at most `limit` characters and `bytes` bytes, cut at a whole character. A long picture,
// recording or face filter name keeps its extension: the stem is cut instead, so that the
// commands that test the extension still take the file.
std::string cut_library_name(const std::string& name, size_t limit, size_t bytes) {
  // With a known extension the stem is cut. With limit 80, "x...x.png" keeps ".png" and up to 76
  // characters of stem, and characters are then popped until the stem fits into 255 − 4 bytes.
  std::u32string cut = text::decode_utf8(name);
  if (cut.size() <= limit && name.size() <= bytes) return name;
  std::u32string ending;
  if (auto ext = extension_of(name); ext && is_known_extension(*ext))
    ending = text::decode_utf8(name.substr(name.rfind('.')));
  cut.resize(std::min(cut.size(), limit - ending.size()));
  size_t room = bytes - utf8_bytes(ending);
  while (utf8_bytes(cut) > room) cut.pop_back();
  // A cut that ends in a dot or space would name a file Windows stores under another name.
  return trim_dots_spaces(text::encode_utf8(cut)) + text::encode_utf8(ending);
}

}  // namespace

std::string clean_library_name(std::string_view name) {
  std::u32string chars = text::decode_utf8(name);
  for (char32_t& c : chars) {
    bool bad = c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
               c == '?' || c == '*' || c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (bad) c = ' ';
  }
  // White space runs become one space; ends lose theirs.
  std::u32string joined;
  bool gap = false;
  for (char32_t c : chars) {
    if (text::is_white_space(c)) {
      // A gap is recorded only after a character, so leading white space vanishes and trailing
      // white space never gets pushed. "  a<b>  ." becomes "a b ." and, after trimming, "a b".
      gap = !joined.empty();
      continue;
    }
    if (gap) joined.push_back(' ');
    gap = false;
    joined.push_back(c);
  }
  std::string out = trim_dots_spaces(text::encode_utf8(joined));
  // A name left empty, for example by "...", becomes "Untitled".
  if (out.empty()) out = "Untitled";
  // The "_" after a device word counts towards the length, so such a name is cut one shorter.
  out = cut_library_name(out, kNameLength, kNameBytes);
  // A full-length name that begins with a device word is cut one character and one byte shorter,
  // so the "_" inserted after the word keeps it within 80 characters and 255 bytes.
  if (windows_names::device_word_length(out) &&
      (text::decode_utf8(out).size() == kNameLength || out.size() == kNameBytes))
    out = cut_library_name(out, kNameLength - 1, kNameBytes - 1);
  if (size_t word = windows_names::device_word_length(out)) out.insert(word, "_");
  return out;
}

std::optional<std::string> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot at position 0 is no extension: ".png" has none, and "Cat.JPG" gives "jpg".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return text::lower(name.substr(dot + 1));
}

bool has_extension_in(const path& p, std::span<const std::string_view> list) {
  auto name = p.filename().string();
  if (name.empty()) return false;
  auto ext = extension_of(name);
  if (!ext) return false;
  for (auto e : list)
    if (*ext == e) return true;
  return false;
}

path saving_work_name(const path& target, uint32_t pid, uint32_t n) {
  // Pid 42 and n 3 give ".saving-42-3", in the target's own folder, so the rename after the write
  // stays on one file system.
  return target.parent_path() / fmt::format(".saving-{}-{}", pid, n);
}

// Inverse of saving_work_name. Both numbers must be 1 to 10 digits and at most UINT32_MAX:
// ".saving-42-3" gives 42, while ".saving-42-x" and ".saving-42" give none.
std::optional<uint32_t> saving_work_pid(std::string_view name) {
  constexpr std::string_view kPrefix = ".saving-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto number = [](std::string_view digits) -> std::optional<uint32_t> {
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
  };
  auto dash = name.find('-');
  if (dash == std::string_view::npos || !number(name.substr(dash + 1))) return std::nullopt;
  return number(name.substr(0, dash));
}

// "cat.png" with 3 becomes "cat (3).png". ".hidden" has no extension and becomes ".hidden (3)".
// Any n of 1 or below returns the target unchanged.
path numbered_name(const path& target, int n) {
  if (n <= 1) return target;
  std::string name = target.filename().string();
  auto dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return target.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
}

// Tries the target, then " (2)" up to " (9999)". If all are taken, it returns the last candidate
// even though that one exists.
path unique_library_path(const path& target) {
  if (!files::entry_info(target)) return target;
  path candidate = target;
  for (int n = 2; n <= 9999; ++n) {
    candidate = numbered_name(target, n);
    if (!files::entry_info(candidate)) return candidate;
  }
  return candidate;
}

Result<path> make_under_free_name(path target, const std::function<Result<void>(const path&)>& make) {
  // n = 1 is the target itself. Only EEXIST moves on to the next number; any other error returns
  // at once, and 9999 taken names answer EEXIST.
  for (int n = 1; n <= 9999; ++n) {
    path candidate = numbered_name(target, n);
    auto made = make(candidate);
    if (made) return candidate;
    if (made.error().code != EEXIST) return made.error();
  }
  return os_error(EEXIST);
}

// Strips the root component by component. If the root is not a whole prefix, the full path is
// returned, with forward slashes.
std::string relative_library_path(const path& root, const path& p) {
  auto r = root.begin();
  auto i = p.begin();
  for (; r != root.end() && i != p.end(); ++r, ++i)
    if (*r != *i) break;
  path rest;
  if (r == root.end()) {
    for (; i != p.end(); ++i) rest /= *i;
  } else {
    rest = p;
  }
  std::string out = rest.generic_string();
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string relative_library_path(const path& p) { return relative_library_path(core::library_root(), p); }

namespace {
// The components as Windows tells names apart: without trailing dots and spaces, lower-cased.
std::vector<std::string> loose_parts(const path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p) {
    std::string s = c.string();
    // The root separator and "." or ".." keep their dots. "Props. " and "props" both give "props".
    if (s != "/" && s != "." && s != "..") {
      while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
    }
    parts.push_back(text::lower(s));
  }
  return parts;
}
}  // namespace

bool same_library_path(const path& a, const path& b) { return loose_parts(a) == loose_parts(b); }

bool loosely_inside(const path& folder, const path& p) {
  auto f = loose_parts(folder);
  auto i = loose_parts(p);
  // Loose comparison, where lies_inside below compares components exactly.
  return f.size() <= i.size() && std::equal(f.begin(), f.end(), i.begin());
}

bool lies_inside(const path& folder, const path& p) {
  auto f = folder.begin();
  auto i = p.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (i == p.end() || *f != *i) return false;
  }
  return true;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only '%' followed by two hex digits is decoded, so "%41" gives 'A'; "%4" or "%zz" stay as
    // written. The result is re-encoded, so invalid UTF-8 does not pass through.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return text::encode_utf8(text::decode_utf8(bytes));
}

Result<std::string> library_header(const std::optional<std::string>& value, std::string_view name) {
  auto missing = Error{"missing " + std::string(name)};
  if (!value) return missing;
  // A control character or any non-ASCII byte other than a tab is answered as if the header were
  // missing.
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return missing;
  }
  return percent_decode(*value);
}

// Errors that a retry cannot change. with_retry's callers stop on these at once, while other
// errors, such as a sharing violation, are tried again.
bool is_lasting_failure(const Error& error) {
  switch (error.code) {
    case ENAMETOOLONG:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case EXDEV:
    case EINVAL:
    case ELOOP:
      return true;
    default:
      return false;
  }
}

// Also ENOENT, so a source that has vanished answers at once instead of after the full retry time.
bool ends_a_rename(const Error& error) { return is_lasting_failure(error) || error.code == ENOENT; }

Result<void> with_retry(Clock& clock, const std::function<Result<void>()>& step,
                        const std::function<bool(const Error&)>& stop_at) {
  Result<void> last;
  // At most 15 tries with a 200 ms sleep after each failure, the last one included, so giving up
  // takes 3 s.
  for (int attempt = 0; attempt < 15; ++attempt) {
    last = step();
    if (last || (stop_at && stop_at(last.error()))) return last;
    clock.sleep_for(std::chrono::milliseconds(200));
  }
  return last;
}

Result<path> rename_to_free_name(const path& from, const path& to, Clock& clock) {
  path final_path;
  // Each try walks the whole numbered-name series again. final_path is set only when a rename
  // succeeds.
  auto done = with_retry(clock, [&]() -> Result<void> {
    auto moved = make_under_free_name(
        to, [&](const path& candidate) { return files::rename_no_replace(from, candidate); });
    if (!moved) return moved.error();
    final_path = *moved;
    return {};
  }, ends_a_rename);
  if (!done) return done.error();
  return final_path;
}

Result<void> write_atomic_with_retry(const path& target, std::string_view bytes, Clock& clock) {
  // No stop condition, so every failure is tried the full 15 times.
  return with_retry(clock, [&] { return core::write_atomic(target, bytes); });
}

Error library_write_failure(std::string_view action, const path& p, const Error& error) {
  // The details go to the log; the caller gets only the general text.
  log_line("library", fmt::format("{} failed for {}: {}", action, p.string(), error.text));
  return Error{kWriteFailureText};
}

namespace {
std::shared_mutex& folder_turns() {
  // A function-local static: one mutex for the whole process, made on first use.
  static std::shared_mutex turns;
  return turns;
}
}  // namespace

// The turn lasts as long as the returned lock object lives, so callers keep it in a local for the
// whole step.
std::shared_lock<std::shared_mutex> writing_turn() { return std::shared_lock(folder_turns()); }
std::unique_lock<std::shared_mutex> arranging_turn() { return std::unique_lock(folder_turns()); }

void wait_for_root_before_writing(Clock& clock) {
  // Waits at most 15 s for the housekeeping thread to settle the root.
  core::wait_library_settled(std::chrono::seconds(15), clock);
}

}  // namespace qvcam::library

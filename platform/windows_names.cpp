/*
 * Implements the Windows name checks by plain byte comparisons, so they behave the same on any
 * system. The device word is cut from the name and matched case-insensitively against the reserved
 * words, and is_altered_by_windows adds the trailing dot, trailing space and control-byte tests.
 */
#include "platform/windows_names.h"

#include <array>

namespace qvcam::windows_names {
namespace {

// ASCII-only upper-casing, independent of the C locale; bytes of multi-byte UTF-8 sequences pass
// unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_upper(std::string_view a, std::string_view upper_word) {
  if (a.size() != upper_word.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper_word[i]) return false;
  return true;
}

// The device word of a name: Windows matches the text before the first dot with trailing spaces
// removed. COM and LPT also take the superscript digits 1 to 3.
bool is_device_word(std::string_view w) {
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL"})
    if (equals_upper(w, d)) return true;
  // From here the word must be COM or LPT plus a tail: "COM0" fails the digit test, and "COM10"
  // has a two-byte tail that equals no superscript.
  if (w.size() < 4) return false;
  auto head = w.substr(0, 3);
  if (!equals_upper(head, "COM") && !equals_upper(head, "LPT")) return false;
  auto tail = w.substr(3);
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  static constexpr std::array<std::string_view, 3> superscripts{"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  for (auto s : superscripts)
    if (tail == s) return true;
  return false;
}

}  // namespace

size_t device_word_length(std::string_view name) {
  // Text before the first dot, with trailing spaces cut: "con .txt" gives "con" and length 3; a
  // name without a dot is its own word.
  auto word = name.substr(0, name.find('.'));
  while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
  return is_device_word(word) ? word.size() : 0;
}

bool is_device_name(std::string_view name) { return device_word_length(name) != 0; }

bool is_altered_by_windows(std::string_view name) {
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return true;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return is_device_name(name);
}

}  // namespace qvcam::windows_names

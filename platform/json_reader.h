#pragma once
// The one strict JSON reader of the content service: every record that travels between the
// program and the service, or sits in the content folder, is read through it. Refusals are
// messages with the line and column where the reader stopped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace qvcam::json {

// Deeper nesting of arrays and objects refuses the document.
inline constexpr int kMaxDepth = 127;

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool flag = false;
  // A string's decoded text, or a number's token as written.
  std::string text;
  std::vector<Value> items;
  // Members in document order; a key may occur more than once (the record readers decide).
  std::vector<std::pair<std::string, Value>> members;
  size_t begin = 0;  // byte offset of the value's first character
  size_t end = 0;    // byte offset just past the value
};

// Parses one whole document: white space may surround it, nothing else may follow it.
Result<Value> parse(std::string_view doc);

// "<what> at line L column C" for byte offset `offset` of `doc` (columns count bytes from 1).
std::string at(std::string_view doc, size_t offset, std::string_view what);

// One field of a record: its key, in table order, and whether it may be left out.
struct Field {
  const char* key;
  bool required;
};

// Matches an object's members (or a positional array's elements) to `fields`: the result holds
// one pointer per field, null when the field was left out (or null in a positional array is
// kept as a value: the field readers decide what null means). Unknown keys are skipped.
Result<std::vector<const Value*>> fields_of(std::string_view doc, const Value& record, std::string_view name,
                                            const std::vector<Field>& fields);

// Typed field readers: each refuses a value of the wrong type or out of range.
Result<std::string> text(std::string_view doc, const Value& v);
Result<std::optional<std::string>> optional_text(std::string_view doc, const Value* v);
Result<uint64_t> u64(std::string_view doc, const Value& v);
Result<uint32_t> u32(std::string_view doc, const Value& v);
Result<bool> flag(std::string_view doc, const Value& v);

}  // namespace qvcam::json

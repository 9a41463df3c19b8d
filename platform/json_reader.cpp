/*
 * Reads JSON text into a tree of Value nodes by recursive descent, then gives record code typed
 * readers over that tree. Parser keeps one cursor into the borrowed text and stops at the first
 * fault, placing the message by line and column through at(). Strings are decoded as they are
 * read: escapes become UTF-8, and raw non-ASCII bytes are checked as well-formed UTF-8. Numbers
 * keep their written token for u64 and u32 to convert later. fields_of matches an object's keys,
 * or an array's positions, to a field table, and the typed readers refuse wrong kinds at the
 * value's own position.
 */
#include "platform/json_reader.h"

#include <fmt/format.h>

namespace qvcam::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Encodes a code point as 1 to 4 UTF-8 bytes; e.g. 0xE9 gives 0xC0|3 = 0xC3 then 0x80|0x29 = 0xA9.
// Its one caller passes either a hex4 value or a combined surrogate pair, so cp stays at or below
// 0x10FFFF.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at `s[i]` (non-ASCII lead byte), or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  // Lead bytes C0, C1, F5 and above, and continuation bytes 80 to BF, are refused outright; C0 and
  // C1 could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is refused rather than read past.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  // Refuses forms the lead byte alone cannot catch: E0 80 80 decodes to 0, below 0x800, and F4 90
  // 80 80 decodes to 0x110000, above 0x10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // Surrogate values are not characters, so ED A0 80, which decodes to 0xD800, is refused too.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// One parse of one document; doc_ is borrowed, so the text must stay alive while document() runs.
class Parser {
 public:
  explicit Parser(std::string_view doc) : doc_(doc) {}

  Result<Value> document() {
    skip_space();
    Value v;
    // Every path on which value returns false has already called fail, so error_ is set here.
    if (!value(v, 0)) return *error_;
    skip_space();
    if (pos_ != doc_.size()) return fail(pos_, "trailing characters");
    return v;
  }

 private:
  // Stores the message and also returns it, so a caller can return it as the Result or, with the
  // comma operator, drop it and return false.
  Error fail(size_t offset, std::string_view what) {
    error_ = Error{at(doc_, offset, what)};
    return *error_;
  }

  void skip_space() {
    while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
  }

  // Chooses the reader from the first character; anything other than a bracket, a quote or t, f or
  // n is tried as a number, which reports "expected value" when it is not one. depth counts
  // enclosing arrays and objects and rises only on entering one.
  bool value(Value& v, int depth) {
    if (pos_ >= doc_.size()) return fail(pos_, "EOF while parsing a value"), false;
    v.begin = pos_;
    char c = doc_[pos_];
    bool ok;
    switch (c) {
      case '{':
        ok = object(v, depth + 1);
        break;
      case '[':
        ok = array(v, depth + 1);
        break;
      case '"':
        v.kind = Value::Kind::string;
        ok = string(v.text);
        break;
      case 't':
        ok = literal("true", v, Value::Kind::boolean, true);
        break;
      case 'f':
        ok = literal("false", v, Value::Kind::boolean, false);
        break;
      case 'n':
        ok = literal("null", v, Value::Kind::null, false);
        break;
      default:
        ok = number(v);
        break;
    }
    // end is recorded even on failure, but a failed parse discards the whole tree.
    v.end = pos_;
    return ok;
  }

  bool literal(std::string_view word, Value& v, Value::Kind kind, bool flag) {
    // The whole word must match, but the next character is not checked: "truex" reads true and
    // then fails as trailing characters or a missing separator.
    if (doc_.substr(pos_, word.size()) != word) return fail(pos_, "expected value"), false;
    pos_ += word.size();
    v.kind = kind;
    v.flag = flag;
    return true;
  }

  bool number(Value& v) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < doc_.size() && doc_[pos_] >= '0' && doc_[pos_] <= '9'; };
    if (pos_ < doc_.size() && doc_[pos_] == '-') ++pos_;
    if (!digit()) return fail(start, "expected value"), false;
    // A leading zero stands alone: in "012" the number ends after the 0, and the 1 is then refused
    // by the caller as trailing characters or as a missing separator.
    if (doc_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < doc_.size() && doc_[pos_] == '.') {
      ++pos_;
      if (!digit()) return fail(pos_, "invalid number"), false;
      while (digit()) ++pos_;
    }
    if (pos_ < doc_.size() && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < doc_.size() && (doc_[pos_] == '+' || doc_[pos_] == '-')) ++pos_;
      if (!digit()) return fail(pos_, "invalid number"), false;
      while (digit()) ++pos_;
    }
    v.kind = Value::Kind::number;
    v.text.assign(doc_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(uint32_t& out) {
    // Needs four characters left; otherwise the error is placed at the end of the text.
    if (pos_ + 4 > doc_.size()) return fail(doc_.size(), "EOF while parsing a string"), false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = doc_[pos_++];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail(pos_ - 1, "invalid escape"), false;
      }
      out = out * 16 + d;
    }
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      size_t run = pos_;
      while (pos_ < doc_.size()) {
        auto c = static_cast<unsigned char>(doc_[pos_]);
        // Copies runs of plain ASCII in one append and stops only at bytes that need handling: the
        // closing quote, a backslash, a control byte or a non-ASCII byte.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(doc_.substr(run, pos_ - run));
      if (pos_ >= doc_.size()) return fail(pos_, "EOF while parsing a string"), false;
      auto c = static_cast<unsigned char>(doc_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20)
        return fail(pos_, "control character (\\u0000-\\u001F) found while parsing a string"), false;
      // Raw non-ASCII bytes are kept as written once utf8_sequence confirms a whole well-formed
      // character.
      if (c >= 0x80) {
        size_t n = utf8_sequence(doc_, pos_);
        if (n == 0) return fail(pos_, "invalid unicode code point"), false;
        out.append(doc_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (pos_ >= doc_.size()) return fail(pos_, "EOF while parsing a string"), false;
      char e = doc_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          size_t start = pos_ - 2;
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return fail(start, "lone trailing surrogate in hex escape"), false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (doc_.substr(pos_, 2) != "\\u")
              return fail(start, "lone leading surrogate in hex escape"), false;
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF)
              return fail(start, "lone leading surrogate in hex escape"), false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail(pos_ - 1, "invalid escape"), false;
      }
    }
  }

  bool array(Value& v, int depth) {
    // The outermost array or object has depth 1, so 127 nested levels are accepted and the 128th
    // is refused before its contents are read.
    if (depth > kMaxDepth) return fail(pos_, "recursion limit exceeded"), false;
    v.kind = Value::Kind::array;
    ++pos_;
    skip_space();
    // Only a bracket right after the opening one makes an empty array; "[1,]" goes on to read a
    // value at the ] and fails with "expected value".
    if (pos_ < doc_.size() && doc_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      // The element is added first and then built in place; the reference stays valid because
      // nothing else is added to v.items until that element is finished.
      Value& item = v.items.emplace_back();
      if (!value(item, depth)) return false;
      skip_space();
      if (pos_ >= doc_.size()) return fail(pos_, "EOF while parsing a list"), false;
      if (doc_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (doc_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail(pos_, "expected `,` or `]`"), false;
    }
  }

  bool object(Value& v, int depth) {
    if (depth > kMaxDepth) return fail(pos_, "recursion limit exceeded"), false;
    v.kind = Value::Kind::object;
    ++pos_;
    skip_space();
    if (pos_ < doc_.size() && doc_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (pos_ >= doc_.size()) return fail(pos_, "EOF while parsing an object"), false;
      // Also catches a trailing comma, as in {"a":1,}.
      if (doc_[pos_] != '"') return fail(pos_, "key must be a string"), false;
      auto& member = v.members.emplace_back();
      if (!string(member.first)) return false;
      skip_space();
      if (pos_ >= doc_.size() || doc_[pos_] != ':') return fail(pos_, "expected `:`"), false;
      ++pos_;
      skip_space();
      if (!value(member.second, depth)) return false;
      skip_space();
      if (pos_ >= doc_.size()) return fail(pos_, "EOF while parsing an object"), false;
      if (doc_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (doc_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail(pos_, "expected `,` or `}`"), false;
    }
  }

  std::string_view doc_;
  // Offset of the next unread byte; each reader leaves it just past what it consumed.
  size_t pos_ = 0;
  // Set only by fail; parsing stops at the first failure, so this holds that failure.
  std::optional<Error> error_;
};

const char* kind_word(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return "boolean";
    case Value::Kind::number:
      return "number";
    case Value::Kind::string:
      return "string";
    case Value::Kind::array:
      // Type errors name arrays "sequence" and objects "map".
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  return "value";
}

Error wrong_type(std::string_view doc, const Value& v, std::string_view expected) {
  return Error{at(doc, v.begin, fmt::format("invalid type: {}, expected {}", kind_word(v), expected))};
}

}  // namespace

std::string at(std::string_view doc, size_t offset, std::string_view what) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < doc.size(); ++i) {
    if (doc[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", what, line, column);
}

Result<Value> parse(std::string_view doc) { return Parser(doc).document(); }

Result<std::vector<const Value*>> fields_of(std::string_view doc, const Value& record, std::string_view name,
                                            const std::vector<Field>& fields) {
  std::vector<const Value*> found(fields.size(), nullptr);
  if (record.kind == Value::Kind::object) {
    // Each key is compared with every field key in turn; a key matching none is skipped.
    for (const auto& [key, value] : record.members) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].key) continue;
        // A second occurrence of a wanted key is refused at the second value; repeated unknown
        // keys pass.
        if (found[i]) return Error{at(doc, value.begin, fmt::format("duplicate field `{}`", key))};
        found[i] = &value;
        break;
      }
    }
  } else if (record.kind == Value::Kind::array) {
    // A positional array may be shorter than the table but not longer: [1,2,3] against two fields
    // is refused at the 3.
    if (record.items.size() > fields.size())
      return Error{at(doc, record.items[fields.size()].begin,
                      fmt::format("invalid length {}, expected {} with {} elements", record.items.size(),
                                  name, fields.size()))};
    for (size_t i = 0; i < record.items.size(); ++i) found[i] = &record.items[i];
  } else {
    return wrong_type(doc, record, fmt::format("struct {}", name));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    // Only the first missing required field, in table order, is reported, placed at the record's
    // end.
    if (fields[i].required && !found[i])
      return Error{at(doc, record.end, fmt::format("missing field `{}`", fields[i].key))};
  }
  return found;
}

Result<std::string> text(std::string_view doc, const Value& v) {
  if (v.kind != Value::Kind::string) return wrong_type(doc, v, "a string");
  return v.text;
}

Result<std::optional<std::string>> optional_text(std::string_view doc, const Value* v) {
  // A missing field and an explicit null both read as no text.
  if (!v || v->kind == Value::Kind::null) return std::optional<std::string>();
  if (v->kind != Value::Kind::string) return wrong_type(doc, *v, "a string or null");
  return std::optional<std::string>(v->text);
}

Result<uint64_t> u64(std::string_view doc, const Value& v) {
  if (v.kind != Value::Kind::number) return wrong_type(doc, v, "an unsigned integer");
  const std::string& t = v.text;
  // The token must be plain digits, so -1, 1.0 and 1e3 are refused here although the parser
  // accepted them.
  if (t.find_first_not_of("0123456789") != std::string::npos)
    return Error{at(doc, v.begin, fmt::format("invalid value: {}, expected an unsigned integer", t))};
  uint64_t n = 0;
  for (char c : t) {
    auto d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying: n*10 + d fits only when n <= (UINT64_MAX - d) / 10, so
    // 18446744073709551616 is refused on its last digit.
    if (n > (UINT64_MAX - d) / 10) return Error{at(doc, v.begin, "number out of range")};
    n = n * 10 + d;
  }
  return n;
}

Result<uint32_t> u32(std::string_view doc, const Value& v) {
  auto n = u64(doc, v);
  if (!n) return n.error();
  // Reuses u64 so the digit and overflow checks apply, then refuses anything above 4294967295.
  if (*n > UINT32_MAX)
    return Error{at(doc, v.begin, fmt::format("invalid value: integer `{}`, expected u32", *n))};
  return static_cast<uint32_t>(*n);
}

Result<bool> flag(std::string_view doc, const Value& v) {
  if (v.kind != Value::Kind::boolean) return wrong_type(doc, v, "a boolean");
  return v.flag;
}

}  // namespace qvcam::json

/*
 * Reads a pack's manifest.json strictly into a PackManifest, writes it back in its installed form,
 * and checks its content against the archive it came in. The reader stops at the first fault; the
 * writer and compact_json share write_value, whose objects come out with sorted keys.
 * check_pack_manifest runs the path rules over every item first, then looks each gathered path up
 * in the archive, where repeats, case clashes, links, folders and the total size are judged.
 */
#include "bundles/manifest.h"

#include <fmt/format.h>

#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "content/text.h"
#include "platform/text.h"
#include "library/paths.h"
#include "platform/windows_names.h"

namespace qvcam::bundles {
namespace {

using Kind = json::Value::Kind;

// Compared with what library::extension_of gives for the last piece of a path; a path whose
// extension matches none of these is not a picture.
constexpr std::string_view kPictureExtensions[] = {"png", "jpg", "jpeg", "webp", "gif"};

// Builds a reader-style message placed by json::at at the value's start, with the reader's own
// kind names: an array is a "sequence" and an object a "map". The trailing "value" is reached only
// if kind holds none of the six listed.
Error wrong_type(std::string_view doc, const json::Value& v, std::string_view expected) {
  return Error{json::at(doc, v.begin,
                        fmt::format(
                            "invalid type: {}, expected {}",
                            [&] {
                              switch (v.kind) {
                                case Kind::null:
                                  return "null";
                                case Kind::boolean:
                                  return "boolean";
                                case Kind::number:
                                  return "number";
                                case Kind::string:
                                  return "string";
                                case Kind::array:
                                  return "sequence";
                                case Kind::object:
                                  return "map";
                              }
                              return "value";
                            }(),
                            expected))};
}

bool is_null(const json::Value* v) { return !v || v->kind == Kind::null; }

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
}

// Members with sorted keys, the last value of a repeated key kept.
std::map<std::string, const json::Value*> sorted_members(const json::Value& object) {
  // Assigning in member order lets a later repeat of a key overwrite an earlier one; the std::map
  // then yields the keys in byte order.
  std::map<std::string, const json::Value*> out;
  for (const auto& [key, value] : object.members) out[key] = &value;
  return out;
}

// `indent` < 0 writes compactly.
void write_value(std::string& out, const json::Value& v, int indent, int depth) {
  // Breaks the line and indents by indent*level spaces; with indent 2, an array at depth 1 puts
  // its items at 4 spaces and its closing bracket at 2. Does nothing when writing compactly.
  auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (v.kind) {
    case Kind::null:
      out += "null";
      return;
    case Kind::boolean:
      out += v.flag ? "true" : "false";
      return;
    case Kind::number:
      out += v.text;
      return;
    case Kind::string:
      write_string(out, v.text);
      return;
    case Kind::array: {
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Kind::object: {
      auto members = sorted_members(v);
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, key);
        out += indent < 0 ? ":" : ": ";
        write_value(out, *value, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

// Splits on both / and \, keeping empty pieces: "a//b" gives a, empty, b, and "" gives one empty
// piece, so the result is never empty and callers may take back().
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find_first_of("/\\", start);
    out.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The whole text must parse as a double; leftover characters or a non-number give none, which the
// range checks then report as out of range.
std::optional<double> number_of(const json::Value& v) {
  if (v.kind != Kind::number) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
  return d;
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// One name on Windows: letter case and the separator do not tell two paths apart there.
std::string folded(std::string_view path) {
  // "Pics\A.PNG" and "pics/a.png" both fold to "pics/a.png", which is how check_pack_manifest
  // finds two spellings of one file.
  std::string s = content::text::lower(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

// Scans every member rather than stopping at the first match, so the last of a repeated key wins;
// a value that is not an object gives null.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (object.kind != Kind::object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [k, value] : object.members)
    if (k == key) found = &value;
  return found;
}

Result<PackManifest> read_pack_manifest(std::string_view doc) {
  auto parsed = json::parse(doc);
  if (!parsed) return parsed.error();
  const json::Value& root = *parsed;
  // Any key twice at the top makes the whole manifest unreadable, known or not.
  if (root.kind == Kind::object) {
    // Only the top level is checked here; repeated keys inside items or bundle are kept and later
    // resolved by sorted_members or member, the last one winning.
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, value] : root.members)
      if (!seen.insert(key).second)
        return Error{json::at(doc, value.begin, fmt::format("duplicate field `{}`", key))};
  }
  // The pointers come back in this list's order, so v[0] is name and v[8] is bundle; the optional
  // ones may be null.
  auto f = json::fields_of(doc, root, "PackManifest",
                           {{"name", true},
                            {"type", true},
                            {"items", true},
                            {"format", false},
                            {"id", false},
                            {"version", false},
                            {"author", false},
                            {"files", false},
                            {"bundle", false}});
  if (!f) return f.error();
  const auto& v = *f;
  PackManifest m;
  auto name = json::text(doc, *v[0]);
  if (!name) return name.error();
  m.name = std::move(*name);
  auto type = json::text(doc, *v[1]);
  if (!type) return type.error();
  m.type = std::move(*type);
  // Only the array shape is checked here; the entries are copied as they are and judged later by
  // check_pack_manifest.
  if (v[2]->kind != Kind::array) return wrong_type(doc, *v[2], "a sequence");
  m.items = v[2]->items;
  if (!is_null(v[3])) {
    // json::u32 must accept the value, yet what is stored is its original digits, so
    // installed_manifest_text writes them back unchanged and without quotes.
    auto format = json::u32(doc, *v[3]);
    if (!format) return format.error();
    m.format = v[3]->text;
  }
  for (auto [slot, field] : {std::pair{&m.id, v[4]}, {&m.version, v[5]}, {&m.author, v[6]}}) {
    auto t = json::optional_text(doc, field);
    if (!t) return t.error();
    *slot = std::move(*t);
  }
  if (!is_null(v[7])) {
    if (v[7]->kind != Kind::object) return wrong_type(doc, *v[7], "a map");
    std::map<std::string, std::string> files;
    for (const auto& [key, value] : v[7]->members) {
      auto digest = json::text(doc, value);
      if (!digest) return digest.error();
      files[key] = std::move(*digest);
    }
    m.files = std::move(files);
  }
  if (!is_null(v[8])) m.bundle = *v[8];
  return m;
}

std::string compact_json(const json::Value& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}

// The top level is laid out by hand so fields follow this fixed order instead of key order; nested
// values use indent 2 from depth 1, lining them up under the two-space top level.
std::string installed_manifest_text(const PackManifest& m) {
  std::string out = "{";
  bool first = true;
  auto field = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    out += "\n  ";
    write_string(out, key);
    out += ": ";
  };
  field("name");
  write_string(out, m.name);
  field("type");
  write_string(out, m.type);
  field("items");
  json::Value items;
  items.kind = Kind::array;
  items.items = m.items;
  write_value(out, items, 2, 1);
  if (m.format) {
    field("format");
    out += *m.format;
  }
  for (auto [key, value] : {std::pair{"id", &m.id}, {"version", &m.version}, {"author", &m.author}}) {
    if (!*value) continue;
    field(key);
    write_string(out, **value);
  }
  // An empty files map is written as {} rather than dropped; the std::map already gives the paths
  // in sorted order.
  if (m.files) {
    field("files");
    if (m.files->empty()) {
      out += "{}";
    } else {
      out += '{';
      bool first_file = true;
      for (const auto& [path, digest] : *m.files) {
        if (!first_file) out += ',';
        first_file = false;
        out += "\n    ";
        write_string(out, path);
        out += ": ";
        write_string(out, digest);
      }
      out += "\n  }";
    }
  }
  if (m.bundle) {
    field("bundle");
    write_value(out, *m.bundle, 2, 1);
  }
  out += "\n}";
  return out;
}

// Examples: "pics/a.png" passes; "/a.png", "C:a.png", "a//b.png" and "../a.png" fail, as does "
// /a.png", whose first piece is only white space.
bool is_safe_pack_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;
  for (auto piece : pieces(path)) {
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (trim_white_space(piece).empty()) return false;
    // Windows would store the piece under another name ("a." is "a"), open a device ("CON.png")
    // or cut it at a control character.
    if (windows_names::is_altered_by_windows(piece)) return false;
  }
  return true;
}

// Judges only the last piece: "x/a.png" passes on png, while a name ending in ".." is refused
// before its extension is looked at.
bool is_picture_path(std::string_view path) {
  auto last = pieces(path).back();
  if (last.ends_with("..")) return false;
  auto ext = library::extension_of(last);
  if (!ext) return false;
  for (auto e : kPictureExtensions)
    if (*ext == e) return true;
  return false;
}

Result<std::vector<std::string>> pack_frames(const json::Value& item) {
  std::vector<std::string> out;
  const json::Value* frames = member(item, "frames");
  if (!frames) return out;
  if (frames->kind != Kind::array) return Error{"frames must be a list of pictures."};
  // Each entry is then checked to be a string, a picture and a path a pack can use, in that order.
  if (frames->items.size() < 2 || frames->items.size() > 16) return Error{"frames needs 2 to 16 pictures."};
  for (const auto& frame : frames->items) {
    if (frame.kind != Kind::string) return Error{"frames must be a list of picture file names."};
    if (!is_picture_path(frame.text))
      return Error{in_quotes(frame.text) + " is not a picture (png, jpg, webp or gif)."};
    if (!is_safe_pack_path(frame.text)) return Error{in_quotes(frame.text) + " has a path a pack can't use."};
    out.push_back(frame.text);
  }
  // Compared exactly, with no case folding; a list whose first entry differs from file is refused
  // even if file appears later in it.
  const json::Value* file = member(item, "file");
  if (!file || file->kind != Kind::string || file->text != out.front())
    return Error{"the first frame must be the item's \"file\"."};
  return out;
}

// Gathers the pictures to take from the items, then checks each against the archive; banners packs
// skip the per-item checks, so their paths list stays empty and the archive loop checks nothing.
Result<CheckedPack> check_pack_manifest(const PackManifest& m, const PackArchive& archive) {
  CheckedPack out;
  out.type = content::text::lower(m.type);
  if (out.type != "props" && out.type != "banners" && out.type != "backgrounds")
    return Error{"Unknown pack type " + in_quotes(m.type) + ": use backgrounds, props or banners."};
  if (trim_white_space(m.name).empty()) return Error{"The pack has no name (manifest.json \"name\")."};
  if (m.items.empty() || m.items.size() > 500) return Error{"A pack needs between 1 and 500 items."};
  if (out.type != "banners") {
    size_t n = 0;
    for (const auto& item : m.items) {
      ++n;
      const json::Value* file = member(item, "file");
      if (!file || file->kind != Kind::string) return Error{fmt::format("Item {} has no \"file\".", n)};
      const std::string& path = file->text;
      if (!is_picture_path(path))
        return Error{in_quotes(path) + " is not a picture (png, jpg, webp or gif)."};
      if (!is_safe_pack_path(path)) return Error{in_quotes(path) + " has a path a pack can't use."};
      out.paths.push_back(path);
      auto frames = pack_frames(item);
      if (!frames) return Error{fmt::format("Item {}: {}", n, frames.error().text)};
      // The first frame equals file and is skipped, as is any later frame naming the same file;
      // other repeats are kept and counted again below.
      for (auto& frame : *frames)
        if (frame != path) out.paths.push_back(std::move(frame));
      // fps and headScale are optional, but when present must be JSON numbers in range; a string
      // "12" fails.
      if (const json::Value* fps = member(item, "fps")) {
        auto d = number_of(*fps);
        if (!d || *d < 1 || *d > 30)
          return Error{fmt::format("Item {}: fps must be a number from 1 to 30.", n)};
      }
      if (const json::Value* scale = member(item, "headScale")) {
        auto d = number_of(*scale);
        if (!d || *d < 0.2 || *d > 6)
          return Error{fmt::format("Item {}: headScale must be a number from 0.2 to 6.", n)};
      }
    }
  }
  uint64_t total = 0;
  std::unordered_map<std::string, std::string_view> seen;
  for (const auto& path : out.paths) {
    auto entry = archive.find(path);
    if (!entry) return Error{in_quotes(path) + " is listed in manifest.json but isn't in the pack."};
    // Readers disagree on which of two entries of one name is read; Windows keeps one file for
    // names that differ only in letter case or separator.
    auto [it, fresh] = seen.try_emplace(folded(path), path);
    // The same exact path listed twice passes this test, while "A.png" beside "a.png" does not;
    // archive.count catches two archive entries under one name.
    if (archive.count(path) > 1 || (!fresh && it->second != path))
      return Error{in_quotes(path) + " is in the pack twice."};
    if (entry->is_link || entry->is_folder) return Error{in_quotes(path) + " has a path a pack can't use."};
    // Written as a subtraction so it cannot overflow: total never passes kMaxPackBytes, so the
    // difference never wraps. A path listed twice adds its size twice.
    if (entry->size > kMaxPackBytes - total) return Error{"This pack is too big (over 400 MB)."};
    total += entry->size;
  }
  return out;
}

}  // namespace qvcam::bundles

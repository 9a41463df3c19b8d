/*
 * Reads the JSON records of the content service and content folder into the structs of records.h.
 * Each reader parses the document and asks json::fields_of for its keys in a fixed order. It then
 * converts each field by its position in the returned vector, so every index must match the order
 * of that key list. An optional key missing from the document leaves a null pointer, which is
 * tested before use. TRY hands back the first error, so a record is returned only when every field
 * converted.
 */
#include "content/records.h"

#include "platform/json_reader.h"

namespace qvcam::content {
namespace {

using json::Value;

// Stops the reader at the first refusal: `TRY(x, expr)` assigns the value or returns the error.
#define TRY(target, expr)       \
  do {                          \
    auto r_ = (expr);           \
    if (!r_) return r_.error(); \
    target = std::move(*r_);    \
  } while (0)

// Only checks the type and collects pointers to the items; they point into v, which must outlive
// the result. A refusal carries the position of v within doc.
Result<std::vector<const Value*>> array_of(std::string_view doc, const Value& v) {
  if (v.kind != Value::Kind::array) return Error{json::at(doc, v.begin, "invalid type: expected a sequence")};
  std::vector<const Value*> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) out.push_back(&item);
  return out;
}

// engine is optional, so its slot is passed as a pointer that may be null rather than dereferenced
// like the required fields.
Result<Entry> entry(std::string_view doc, const Value& v) {
  std::vector<const Value*> f;
  TRY(f, json::fields_of(
             doc, v, "Entry",
             {{"path", true}, {"sha256", true}, {"size", true}, {"edition", true}, {"engine", false}}));
  Entry e;
  TRY(e.path, json::text(doc, *f[0]));
  TRY(e.sha256, json::text(doc, *f[1]));
  TRY(e.size, json::u64(doc, *f[2]));
  TRY(e.edition, json::text(doc, *f[3]));
  TRY(e.engine, json::optional_text(doc, f[4]));
  return e;
}

Result<Archive> archive(std::string_view doc, const Value& v) {
  std::vector<const Value*> f;
  TRY(f, json::fields_of(
             doc, v, "Archive",
             {{"name", true}, {"sha256", true}, {"size", true}, {"edition", true}, {"files", true}}));
  Archive a;
  TRY(a.name, json::text(doc, *f[0]));
  TRY(a.sha256, json::text(doc, *f[1]));
  TRY(a.size, json::u64(doc, *f[2]));
  TRY(a.edition, json::text(doc, *f[3]));
  std::vector<const Value*> items;
  TRY(items, array_of(doc, *f[4]));
  // Each file name must be text; the first item that is not refuses the whole archive.
  for (const Value* item : items) {
    std::string path;
    TRY(path, json::text(doc, *item));
    a.files.push_back(std::move(path));
  }
  return a;
}

// Positions in this key list are the indexes used below: f[3] description, f[7] edition, f[8]
// preview, f[9] locked. Optional keys that are absent keep the struct's defaults, empty text or
// false.
Result<Listed> listed(std::string_view doc, const Value& v) {
  std::vector<const Value*> f;
  TRY(f, json::fields_of(doc, v, "Listed",
                         {{"id", true},
                          {"version", true},
                          {"title", true},
                          {"description", false},
                          {"pictures", true},
                          {"size", true},
                          {"sha256", true},
                          {"edition", false},
                          {"preview", false},
                          {"locked", false}}));
  Listed l;
  TRY(l.id, json::text(doc, *f[0]));
  TRY(l.version, json::text(doc, *f[1]));
  TRY(l.title, json::text(doc, *f[2]));
  if (f[3]) TRY(l.description, json::text(doc, *f[3]));
  TRY(l.pictures, json::u32(doc, *f[4]));
  TRY(l.size, json::u64(doc, *f[5]));
  TRY(l.sha256, json::text(doc, *f[6]));
  if (f[7]) TRY(l.edition, json::text(doc, *f[7]));
  if (f[8]) TRY(l.preview, json::text(doc, *f[8]));
  if (f[9]) TRY(l.locked, json::flag(doc, *f[9]));
  return l;
}

Result<Seen> seen(std::string_view doc, const Value& v) {
  std::vector<const Value*> f;
  TRY(f, json::fields_of(doc, v, "Seen", {{"size", true}, {"mtime_ms", true}}));
  Seen s;
  TRY(s.size, json::u64(doc, *f[0]));
  TRY(s.mtime_ms, json::u64(doc, *f[1]));
  return s;
}

}  // namespace

// The manifest field read here is text, not the manifest itself; read_manifest reads that document
// separately.
Result<Release> read_release(std::string_view doc) {
  Value root;
  TRY(root, json::parse(doc));
  std::vector<const Value*> f;
  TRY(f, json::fields_of(doc, root, "Release",
                         {{"release", true}, {"manifest", true}, {"signature", true}, {"notes", false}}));
  Release r;
  TRY(r.release, json::text(doc, *f[0]));
  TRY(r.manifest, json::text(doc, *f[1]));
  TRY(r.signature, json::text(doc, *f[2]));
  if (f[3]) TRY(r.notes, json::text(doc, *f[3]));
  return r;
}

Result<ReleaseManifest> read_manifest(std::string_view doc) {
  Value root;
  TRY(root, json::parse(doc));
  std::vector<const Value*> f;
  // archives is optional; when it is absent m.archives stays empty.
  TRY(f, json::fields_of(doc, root, "Manifest", {{"version", true}, {"files", true}, {"archives", false}}));
  ReleaseManifest m;
  TRY(m.version, json::text(doc, *f[0]));
  std::vector<const Value*> items;
  TRY(items, array_of(doc, *f[1]));
  // items holds the files array here and is reused for the archives array below.
  m.files.reserve(items.size());
  for (const Value* item : items) {
    Entry e;
    // One bad entry refuses the whole manifest, together with the entries already read.
    TRY(e, entry(doc, *item));
    m.files.push_back(std::move(e));
  }
  if (f[2]) {
    TRY(items, array_of(doc, *f[2]));
    for (const Value* item : items) {
      Archive a;
      TRY(a, archive(doc, *item));
      m.archives.push_back(std::move(a));
    }
  }
  return m;
}

Result<Index> read_index_record(std::string_view doc) {
  Value root;
  TRY(root, json::parse(doc));
  std::vector<const Value*> f;
  TRY(f, json::fields_of(doc, root, "Index", {{"files", true}}));
  // files must be an object mapping each path to its Seen record; an array is refused even though
  // other readers accept arrays.
  const Value& files = *f[0];
  if (files.kind != Value::Kind::object)
    return Error{json::at(doc, files.begin, "invalid type: expected a map")};
  Index index;
  for (const auto& [path, value] : files.members) {
    Seen s;
    TRY(s, seen(doc, value));
    index.files[path] = s;  // a later member replaces an earlier one of the same path
  }
  return index;
}

Result<BundleList> read_bundle_list(std::string_view doc) {
  Value root;
  TRY(root, json::parse(doc));
  std::vector<const Value*> f;
  TRY(f, json::fields_of(doc, root, "BundleList", {{"bundles", true}}));
  std::vector<const Value*> items;
  TRY(items, array_of(doc, *f[0]));
  BundleList list;
  // Any item that is not a valid Listed record refuses the whole list, and the bundles already
  // read are dropped with it.
  for (const Value* item : items) {
    Listed l;
    TRY(l, listed(doc, *item));
    list.bundles.push_back(std::move(l));
  }
  return list;
}

}  // namespace qvcam::content

/*
 * Serves the Bundles shelf: fetches the list of published bundles from the service, pairs it with
 * the installed packs, and downloads, verifies and imports a chosen bundle. bundle_shelf fetches
 * the list before waiting for the library and listing packs. bundle_add waits for the root before
 * writing; add_bundle then checks the id, download_bundle fetches the list again, asks the service
 * for a link, streams the file and checks its size and SHA-256 against the listed entry, and
 * import_pack installs the bytes. Network and format faults become the fixed texts below.
 */
#include "bundles/shelf.h"

#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "core/library_root.h"
#include "bundles/importer.h"
#include "platform/json_reader.h"
#include "content/service_client.h"
#include "content/settings.h"
#include "library/paths.h"
#include "platform/log.h"
#include "platform/sha256.h"

namespace qvcam::bundles {
namespace {

using Kind = json::Value::Kind;

constexpr const char* kListOffline = "The bundle list could not be loaded. Check the internet connection.";
constexpr const char* kListLater = "The bundle list could not be loaded just now. Try again in a minute.";
constexpr const char* kListUnreadable = "The bundle list could not be read.";
constexpr const char* kGone = "This bundle is not on the list any more.";
constexpr const char* kOffline = "The bundle could not be downloaded. Check the internet connection.";
constexpr const char* kLater = "The bundle could not be downloaded just now. Try again in a minute.";
constexpr const char* kStopped = "The download stopped. Check the internet connection and try again.";
constexpr const char* kIncomplete =
    "The bundle did not download completely. Check the internet connection and try again.";
constexpr const char* kNotPublished =
    "The downloaded bundle is not the one we published, so it was not added. Try again; if it happens again, "
    "tell "
    "us.";
constexpr const char* kTooBig = "This bundle is too big to add.";
constexpr size_t kReadPiece = 262'144;
constexpr auto kProgressGap = std::chrono::milliseconds(251);

// Any 2xx status counts as success; redirects and errors alike do not.
bool ok_status(int status) { return status >= 200 && status <= 299; }

// Up to `limit` bytes of the body.
Result<std::string> read_body(http::Response& response, uint64_t limit) {
  // Reading stops at limit bytes or at the end of the body; a longer body is cut at limit and the
  // rest is left unread.
  std::string body;
  std::vector<char> piece(65'536);
  while (body.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), limit - body.size()));
    auto n = response.read(piece.data(), want);
    if (!n) return n.error();
    if (*n == 0) break;
    body.append(piece.data(), *n);
  }
  return body;
}

// One list entry, read as strictly as a manifest: a repeated key fails it, and an absent
// description or preview becomes an empty string.
Result<Listed> read_listed(std::string_view doc, const json::Value& v) {
  if (v.kind == Kind::object) {
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, value] : v.members)
      if (!seen.insert(key).second)
        return Error{json::at(doc, value.begin, fmt::format("duplicate field `{}`", key))};
  }
  auto f = json::fields_of(doc, v, "Listed",
                           {{"id", true},
                            {"version", true},
                            {"title", true},
                            {"description", false},
                            {"pictures", true},
                            {"size", true},
                            {"sha256", true},
                            {"preview", false}});
  if (!f) return f.error();
  const auto& x = *f;
  Listed l;
  for (auto [slot, value] :
       {std::pair{&l.id, x[0]}, {&l.version, x[1]}, {&l.title, x[2]}, {&l.sha256, x[6]}}) {
    auto t = json::text(doc, *value);
    if (!t) return t.error();
    *slot = std::move(*t);
  }
  for (auto [slot, value] : {std::pair{&l.description, x[3]}, {&l.preview, x[7]}}) {
    auto t = json::optional_text(doc, value);
    if (!t) return t.error();
    *slot = t->value_or("");
  }
  auto pictures = json::u32(doc, *x[4]);
  if (!pictures) return pictures.error();
  l.pictures = *pictures;
  auto size = json::u64(doc, *x[5]);
  if (!size) return size.error();
  l.size = *size;
  // The page puts the service in front: "@host/x.png" or "//host/x.png" would change the host.
  if (!l.preview.starts_with('/') || l.preview.starts_with("//")) l.preview.clear();
  return l;
}

webview::Json listed_json(const Listed& l) {
  auto o = webview::Json::object();
  o["id"] = l.id;
  o["version"] = l.version;
  o["title"] = l.title;
  o["description"] = l.description;
  o["pictures"] = l.pictures;
  o["size"] = l.size;
  o["sha256"] = l.sha256;
  o["preview"] = l.preview;
  return o;
}

// Null when the object is absent, lacks the key, or holds a non-string there, so callers test a
// single pointer.
const std::string* string_member(const json::Value* object, std::string_view key) {
  if (!object) return nullptr;
  const json::Value* v = member(*object, key);
  return v && v->kind == Kind::string ? &v->text : nullptr;
}

// Digests are hex, so "AB12" and "ab12" compare equal; only A to Z are folded.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (low(a[i]) != low(b[i])) return false;
  return true;
}

// Example: "spring-props" passes; "Spring", "-x", "x-" and an empty id fail, as does anything over
// 60 characters.
bool is_bundle_id(std::string_view id) {
  if (id.empty() || id.size() > 60 || id.front() == '-' || id.back() == '-') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

// Trailing slashes are cut so each path appended below, such as "/v1/bundles", follows the base
// with exactly one slash.
std::string service_base_address() {
  std::string base = content::service_base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The root must hold a bundles array; one bad entry makes the whole list unreadable rather than
// being skipped.
Result<std::vector<Listed>> read_bundle_list(std::string_view doc) {
  auto parsed = json::parse(doc);
  if (!parsed) return parsed.error();
  auto f = json::fields_of(doc, *parsed, "ListAnswer", {{"bundles", true}});
  if (!f) return f.error();
  const json::Value& list = *(*f)[0];
  if (list.kind != Kind::array) return Error{json::at(doc, list.begin, "invalid type, expected a sequence")};
  std::vector<Listed> out;
  out.reserve(list.items.size());
  for (const auto& item : list.items) {
    auto l = read_listed(doc, item);
    if (!l) return l.error();
    out.push_back(std::move(*l));
  }
  return out;
}

// A send failure or an unreadable body reads as offline, a non-2xx status as try later, and a body
// that is not a valid list as unreadable; only a failure to get the client passes its own error
// through.
Result<std::vector<Listed>> fetch_bundle_list(const std::string& base) {
  auto client = content::http_client();
  if (!client) return client.error();
  http::Request request;
  request.url = base + "/v1/bundles";
  auto response = (*client)->send(request);
  if (!response) return Error{kListOffline};
  if (!ok_status((*response)->status())) return Error{kListLater};
  auto body = read_body(**response, kMaxListBytes);
  if (!body) return Error{kListOffline};
  auto list = read_bundle_list(*body);
  if (!list) return Error{kListUnreadable};
  return std::move(*list);
}

webview::Json shelf_answer(const std::vector<Listed>& bundles, const std::vector<PackInfo>& packs,
                           const std::string& base) {
  // Bundle id to installed version. Id and version are taken separately, each from the bundle
  // object when it holds it as a string, else from the top-level field; a pack lacking either is
  // left out. Packs come in name order, so for two packs with one id the later name's version is
  // kept.
  std::map<std::string, std::string> installed;
  for (const auto& pack : packs) {
    const PackManifest& m = pack.manifest;
    const json::Value* bundle = m.bundle && m.bundle->kind == Kind::object ? &*m.bundle : nullptr;
    const std::string* key = string_member(bundle, "id");
    if (!key && m.id) key = &*m.id;
    const std::string* value = string_member(bundle, "version");
    if (!value && m.version) value = &*m.version;
    if (key && value) installed[*key] = *value;
  }
  auto out = webview::Json::object();
  auto list = webview::Json::array();
  for (const auto& l : bundles) list.push_back(listed_json(l));
  out["bundles"] = std::move(list);
  auto versions = webview::Json::object();
  for (const auto& [id, version] : installed) versions[id] = version;
  out["installed"] = std::move(versions);
  out["service"] = base;
  return out;
}

Result<webview::Json> bundle_shelf() {
  std::string base = service_base_address();
  auto list = fetch_bundle_list(base);
  if (!list) return list.error();
  // The packs are those of the root the start-up settles on, not of the stand-in before it.
  core::wait_library_settled(std::chrono::seconds(6));
  return shelf_answer(*list, list_packs(), base);
}

Result<Downloaded> download_bundle(const std::string& base, const std::string& id, const Emit& emit,
                                   Clock& clock) {
  // The list is fetched again so the size, version and digest checked below are the service's
  // current ones; an id no longer on it answers kGone.
  auto list = fetch_bundle_list(base);
  if (!list) return list.error();
  const Listed* found = nullptr;
  for (const auto& l : *list) {
    if (l.id == id) {
      found = &l;
      break;
    }
  }
  if (!found) return Error{kGone};
  Listed entry = *found;
  // The size comes from the network: reserving it as it stands could end the program.
  if (entry.size > kMaxBundleBytes) return Error{kTooBig};
  auto client = content::http_client();
  if (!client) return client.error();

  // The reply body is read even when the status fails, so an error of "no_bundle" can be told
  // apart from other failures.
  http::Request link;
  link.method = "POST";
  link.url = base + "/v1/bundles/link";
  link.headers.emplace_back("Content-Type", "application/json");
  link.body = nlohmann::json{{"id", id}}.dump();
  auto answer = (*client)->send(link);
  if (!answer) return Error{kOffline};
  json::Value none;
  auto answer_body = read_body(**answer, kMaxListBytes);
  auto parsed = answer_body ? json::parse(*answer_body) : Result<json::Value>(Error{"unread"});
  const json::Value& reply = parsed ? *parsed : none;
  if (!ok_status((*answer)->status())) {
    const std::string* error = reply.kind == Kind::object ? string_member(&reply, "error") : nullptr;
    return Error{error && *error == "no_bundle" ? kGone : kLater};
  }
  if (reply.kind != Kind::object) return Error{kLater};
  const std::string* url = string_member(&reply, "url");
  const std::string* digest = string_member(&reply, "sha256");
  // For id "spring" and version "2" the link must start "/b/spring-2.qvpack?", and the reply's
  // sha256 must equal the listed one exactly.
  std::string prefix = "/b/" + entry.id + "-" + entry.version + ".qvpack?";
  if (!url || !url->starts_with(prefix) || !digest || *digest != entry.sha256) return Error{kLater};

  http::Request get;
  get.url = base + *url;
  auto file = (*client)->send(get);
  if (!file) return Error{kOffline};
  if (!ok_status((*file)->status())) return Error{kLater};
  std::string bytes;
  bytes.reserve(static_cast<size_t>(entry.size));
  std::vector<char> piece(kReadPiece, '\0');
  // One byte past the listed size is allowed so a longer file shows as a size mismatch instead of
  // being cut to fit: with size 100, a 101-byte read fails the check below.
  const uint64_t limit = entry.size + 1;
  MonoTime last = clock.now();
  while (bytes.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), limit - bytes.size()));
    auto n = (*file)->read(piece.data(), want);
    if (!n) return Error{kStopped};
    if (*n == 0) break;
    bytes.append(piece.data(), *n);
    MonoTime now = clock.now();
    // Progress goes out at most once per kProgressGap and only when emit is set; the first event
    // waits a full gap after the download starts, and no final event is sent.
    if (now - last >= kProgressGap) {
      if (emit) emit("bundle-progress", {{"id", entry.id}, {"done", bytes.size()}, {"total", entry.size}});
      last = now;
    }
  }
  // A short file and a long one both end here as incomplete.
  if (bytes.size() != entry.size) return Error{kIncomplete};
  // Only bytes whose SHA-256 matches the listed digest are passed on to be imported.
  if (!same_ignoring_ascii_case(sha256_hex(bytes), entry.sha256)) return Error{kNotPublished};
  return Downloaded{std::move(bytes), std::move(entry)};
}

Result<PackAdded> add_bundle(const std::string& base, const std::string& id, const Emit& emit,
                             const std::filesystem::path& library_root, Clock& clock) {
  // The id is checked before any network request is made.
  if (!is_bundle_id(id)) return Error{"unknown bundle"};
  auto downloaded = download_bundle(base, id, emit, clock);
  if (!downloaded) return downloaded.error();
  auto added = import_pack(downloaded->bytes, library_root);
  // Logged after the import whether it succeeded or not; the import's own error is returned
  // unchanged.
  log_line("app", fmt::format("bundle {} {}: {}", downloaded->entry.id, downloaded->entry.version,
                              added ? "added from the Bundles shelf" : "refused"));
  return added;
}

Result<webview::Json> bundle_add(const std::string& id, const Emit& emit) {
  // Waits for the library root before writing, then uses the root current at that moment.
  library::wait_for_root_before_writing(system_clock());
  auto added = add_bundle(service_base_address(), id, emit, core::library_root());
  if (!added) return added.error();
  return pack_added_json(*added);
}

Result<webview::Json> pack_import(const std::string& bytes) {
  // Same wait; import_pack then settles the destination folder itself.
  library::wait_for_root_before_writing(system_clock());
  auto added = import_pack(bytes);
  if (!added) return added.error();
  return pack_added_json(*added);
}

}  // namespace qvcam::bundles

/*
 * Checks for, downloads and starts an update of this program. UpdaterBuilder checks that every
 * endpoint is https and the public key reads, then freezes the Config into one shared const copy
 * that the Updater and each Update it offers hold. Updater::check asks the endpoints in order and
 * turns the first readable record into an Update. Update::download streams the installer into one
 * buffer while feeding a minisign verifier, and Update::install writes those bytes into a fresh
 * private folder, starts them and ends the process. Cancel lets another thread stop a download by
 * running the client's cancel.
 */
#include "platform/webview/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/json_reader.h"
#include "platform/process.h"
#include "platform/webview/minisign.h"

namespace qvcam::webview::updater {
namespace {

// An answer of the update endpoint larger than this is no update record.
constexpr size_t kMaxRecordBytes = 1 << 20;
// The most one read asks for, and the buffer's first size when the server announces no length.
constexpr size_t kPiece = 256 * 1024;
constexpr const char* kInstallerName = "brindlemoss_cam_setup";

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced again
// and the loop cannot run forever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string url_encoded(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~')
      out += c;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

// A URL that does not parse counts as not https.
bool is_https(const std::string& url) {
  auto scheme = url_scheme(url);
  return scheme.ok() && *scheme == "https";
}

Result<std::shared_ptr<http::Client>> client_for(const http::Settings& settings) {
  auto client = http::make_client(settings);
  if (!client) return Error{fmt::format("the updater cannot make its client ({})", client.error().text)};
  return std::move(*client);
}

// Reads the body up to `limit` bytes; more is refused.
Result<std::string> read_limited(http::Response& response, size_t limit) {
  std::string out;
  char buffer[16384];
  for (;;) {
    auto n = response.read(buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) return out;
    // Checked before appending, so `out` never exceeds `limit`; a body of exactly `limit` bytes
    // passes.
    if (out.size() + *n > limit) return Error{"the update service's answer is too large"};
    out.append(buffer, *n);
  }
}

// Needs an object with text fields version, url and signature; notes may be missing. The current
// version comes from the config, so check's rule compares it with the offer.
Result<Update> read_record(const std::string& body, const std::shared_ptr<const Config>& config) {
  namespace json = qvcam::json;
  auto doc = json::parse(body);
  if (!doc) return Error{"the update service's answer cannot be read: " + doc.error().text};
  if (doc->kind != json::Value::Kind::object)
    return Error{"the update service's answer cannot be read: " + json::at(body, doc->begin, "not a record")};
  auto fields = json::fields_of(body, *doc, "update",
                                {{"version", true}, {"notes", false}, {"url", true}, {"signature", true}});
  if (!fields) return Error{"the update service's answer cannot be read: " + fields.error().text};
  Update u;
  auto version = json::text(body, *(*fields)[0]);
  auto notes = json::optional_text(body, (*fields)[1]);
  auto url = json::text(body, *(*fields)[2]);
  auto signature = json::text(body, *(*fields)[3]);
  // All four fields are read first; the first failure in field order is the one reported.
  for (const Error* e : {version.ok() ? nullptr : &version.error(), notes.ok() ? nullptr : &notes.error(),
                         url.ok() ? nullptr : &url.error(), signature.ok() ? nullptr : &signature.error()})
    if (e) return Error{"the update service's answer cannot be read: " + e->text};
  if (version->empty()) return Error{"the update service's answer cannot be read: an empty version"};
  if (!is_https(*url)) return Error{"the update's download address is not an https address"};
  u.version = std::move(*version);
  u.current_version = config->current_version;
  u.notes = std::move(*notes);
  u.download_url = std::move(*url);
  u.signature = std::move(*signature);
  u.target = build_target();
  u.config = config;
  return u;
}

// A fresh folder only this user can enter, made by this call (never one that was there), under
// `parent`; the installer written into it cannot be swapped by another user's process.
Result<std::filesystem::path> private_folder(const std::filesystem::path& parent) {
  // mkdtemp replaces the trailing XXXXXX and creates the folder with mode 0700, failing rather
  // than reusing an existing path.
  std::string name = (parent / "brindlemoss-cam-update-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return os_error(errno);
  return std::filesystem::path(name);
}

Result<std::filesystem::path> write_installer(const std::filesystem::path& folder, const std::string& bytes) {
  // O_NOFOLLOW on the folder and the file refuses symlinks, and O_EXCL refuses a file that already
  // exists.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return os_error(errno);
  int fd = ::openat(dir, kInstallerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  // Saved at once, since close(dir) may change errno.
  int open_errno = errno;
  ::close(dir);
  if (fd < 0) return os_error(open_errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; a write of 0 bytes becomes EIO so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return os_error(e);
    }
    done += static_cast<size_t>(n);
  }
  // fsync before close so the installer is on disk before it is started.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return os_error(errno);
  return folder / kInstallerName;
}

// Sizes `bytes` to `size`, with its pages asked for as huge pages first: for an installer of
// hundreds of MiB, faulting in 4 KiB pages one by one can cost more than the transfer itself.
void size_buffer(std::string& bytes, size_t size) {
  // Advice is asked only for a growing buffer of at least 8 MiB, on the whole 2 MiB pages inside
  // it: begin 0x201000 with size 8 MiB gives first 0x400000 and last 0xA00000, 6 MiB of advice.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (size > bytes.capacity() && size >= 4 * kHuge) {
    bytes.reserve(size);
    auto begin = reinterpret_cast<uintptr_t>(bytes.data());
    uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    uintptr_t last = (begin + size) & ~(kHuge - 1);
    // Only advice: the buffer works the same without it.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  bytes.resize(size);
}

std::string too_large(uint64_t limit) {
  // The default limit is 1 << 30 bytes, so it is named in GiB; any other limit is given in bytes.
  if (limit == kMaxInstallerBytes) return "the installer is larger than 1 GiB";
  return fmt::format("the installer is larger than {} bytes", limit);
}

// Any other mode, including an empty one, gives the installer no arguments.
std::vector<std::string> install_arguments(const std::string& mode) {
  if (mode == "passive") return {"--passive"};
  if (mode == "quiet") return {"--quiet"};
  return {};
}

}  // namespace

const char* build_target() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

const char* build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Parses with curl's URL parser; a parse failure or a missing scheme returns curl's error text.
Result<std::string> url_scheme(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return Error{"out of memory"};
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  std::string out = scheme ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(handle);
  if (rc != CURLUE_OK) return Error{curl_url_strerror(rc)};
  return out;
}

// The flag is set and the action copied under the lock, but the action runs outside it, so it can
// call back into this Cancel without deadlock.
void Cancel::cancel() {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    action = action_;
  }
  if (action) action();
}

// When cancel() came first, the action runs at once here, again outside the lock.
void Cancel::on_cancel(std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    action_ = action;
    if (!cancelled_) return;
  }
  action();
}

// Only the action goes; a cancel that happened stays in effect.
void Cancel::clear_action() {
  std::lock_guard lock(mutex_);
  action_ = nullptr;
}

// The default rule treats any different version as an update, an older one included.
UpdaterBuilder::UpdaterBuilder(Config config)
    : config_(std::move(config)),
      rule_([](const std::string& current, const std::string& offered) { return current != offered; }) {}

UpdaterBuilder& UpdaterBuilder::version_comparator(
    std::function<bool(const std::string& current, const std::string& offered)> rule) {
  rule_ = std::move(rule);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  config_.endpoints = std::move(urls);
  return *this;
}

// Endpoints are checked before the key; the first failure is returned.
Result<Updater> UpdaterBuilder::build() {
  if (config_.endpoints.empty()) return Error{"the updater has no endpoint"};
  for (const auto& endpoint : config_.endpoints)
    if (!is_https(endpoint)) return Error{"the update endpoint is not an https address"};
  if (auto key = minisign::read_public_key(config_.public_key); !key) return key.error();
  Updater u;
  u.config_ = std::make_shared<const Config>(config_);
  u.rule_ = rule_;
  return u;
}

// A failed request, a status other than 200 or 204, or a broken body moves on to the next endpoint
// and keeps its error; a 204 or an unreadable record ends the check at once. When every endpoint
// fails, the last endpoint's error is returned.
Result<std::optional<Update>> Updater::check() const {
  auto client = client_for(config_->http);
  if (!client) return client.error();
  Error last{"the updater has no endpoint"};
  for (const auto& endpoint : config_->endpoints) {
    std::string url = replace_all(endpoint, "{{target}}", build_target());
    url = replace_all(std::move(url), "{{arch}}", build_arch());
    // Only the current version is URL-encoded; target and arch come from this build as plain
    // words.
    url = replace_all(std::move(url), "{{current_version}}", url_encoded(config_->current_version));
    auto response = (*client)->send(http::Request{"GET", url, {{"Accept", "application/json"}}});
    if (!response) {
      last = Error{"the update service cannot be reached: " + response.error().text};
      continue;
    }
    int status = (*response)->status();
    if (status == 204) return std::optional<Update>();
    if (status != 200) {
      last = Error{fmt::format("the update service answered with status {}", status)};
      continue;
    }
    auto body = read_limited(**response, kMaxRecordBytes);
    if (!body) {
      last = Error{"the update service's answer broke off: " + body.error().text};
      continue;
    }
    auto update = read_record(*body, config_);
    if (!update) return update.error();
    if (!rule_(update->current_version, update->version)) return std::optional<Update>();
    return std::optional<Update>(std::move(*update));
  }
  return last;
}

Result<std::string> Update::download(const OnChunk& on_chunk, const OnFinish& on_finish,
                                     Cancel& cancel) const {
  // The key and signature are read before any request, so a bad one fails without downloading.
  if (!is_https(download_url)) return Error{"the update's download address is not an https address"};
  auto key = minisign::read_public_key(config->public_key);
  if (!key) return key.error();
  auto sig = minisign::read_signature(signature);
  if (!sig) return sig.error();
  http::Settings settings = config->http;
  // The offer's limit is on the whole transfer; the caller's watch judges a silent line sooner.
  settings.request_timeout = timeout;
  settings.transfer_limit = timeout;
  auto client = client_for(settings);
  if (!client) return client.error();
  // The action keeps its own reference to the client; ClearAction removes it on every return, so a
  // later cancel() does not reach this finished download.
  cancel.on_cancel([c = *client] { c->cancel(); });
  struct ClearAction {
    Cancel& cancel;
    ~ClearAction() { cancel.clear_action(); }
  } clear{cancel};

  auto response = (*client)->send(http::Request{"GET", download_url, {}});
  if (!response) return Error{"the installer download failed: " + response.error().text};
  if ((*response)->status() != 200)
    return Error{fmt::format("the installer download answered with status {}", (*response)->status())};
  std::optional<uint64_t> announced;
  if (auto length = (*response)->header("Content-Length")) {
    uint64_t n = 0;
    // Content-Length counts only when all of it parses as a number; "12abc" or an empty value
    // leaves the size unknown.
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) announced = n;
  }
  const uint64_t limit = config->max_installer_bytes;
  if (announced && *announced > limit) return Error{too_large(limit)};

  minisign::Verifier verifier(*key, std::move(*sig));
  // The announced size is taken at its word once: the bytes land where they stay.
  std::string bytes;
  // With an announced size the buffer is made that size at once; otherwise it starts at one piece
  // and grows.
  size_buffer(bytes, announced ? static_cast<size_t>(*announced) : kPiece);
  size_t received = 0;
  for (;;) {
    if (announced && received == *announced) {
      // Everything announced is in: the read that sees the body end goes to a byte of its own,
      // so the buffer that stays in memory with the pending update is never grown past it.
      char past_end = 0;
      // A byte arriving here means the body is longer than announced.
      auto n = (*response)->read(&past_end, 1);
      if (!n) return Error{"the installer download failed: " + n.error().text};
      if (*n == 0) break;
      return Error{fmt::format("the installer download ended after {} of {} bytes", received + *n, *announced)};
    }
    if (received == bytes.size()) {
      if (bytes.size() > limit) return Error{too_large(limit)};
      // Doubles, at least one piece, capped at limit + 1, so an overlong body is caught by the
      // check below; with a 1 GiB limit a 768 MiB buffer grows to 1 GiB + 1.
      size_buffer(bytes,
                  static_cast<size_t>(std::min<uint64_t>(std::max(bytes.size() * 2, kPiece), limit + 1)));
    }
    // No read goes past the buffer's end or asks for more than one piece.
    size_t want = std::min(kPiece, bytes.size() - received);
    auto n = (*response)->read(bytes.data() + received, want);
    if (!n) return Error{"the installer download failed: " + n.error().text};
    if (*n == 0) break;
    // The verifier sees each piece as it arrives.
    verifier.update(std::string_view(bytes.data() + received, *n));
    received += *n;
    if (received > limit) return Error{too_large(limit)};
    on_chunk(*n, announced);
  }
  // A body shorter than announced is refused.
  if (announced && received != *announced)
    return Error{fmt::format("the installer download ended after {} of {} bytes", received, *announced)};
  // Drops the unused tail left when the buffer grew past the body.
  bytes.resize(received);
  on_finish();
  if (auto checked = verifier.finish(bytes); !checked) return checked.error();
  // The service's record is not signed; a version named in the signed comment must be the offer's.
  if (auto named = minisign::comment_field(verifier.signature().trusted_comment, "version");
      named && *named != version)
    return Error{fmt::format("the signature is for version {}, not {}", *named, version)};
  return bytes;
}

Result<void> Update::install(const std::string& bytes) const {
  std::error_code ec;
  // A failure to find the system temporary folder is reported; a configured folder is used as
  // given.
  auto parent = config->temp_folder.empty() ? std::filesystem::temp_directory_path(ec) : config->temp_folder;
  if (ec) return Error{"the installer cannot be written: " + ec.message()};
  auto folder = private_folder(parent);
  if (!folder) return Error{"the installer cannot be written: " + folder.error().text};
  auto program = write_installer(*folder, bytes);
  if (!program) {
    // The folder is removed when writing fails, so no partial installer is left.
    std::filesystem::remove_all(*folder, ec);
    return Error{"the installer cannot be written: " + program.error().text};
  }
  // Without an exit hook the process ends below with exit code 0 whether or not the hook ran; with
  // one, install returns success.
  auto started = process::start_in_own_session(program->string(), install_arguments(config->install_mode));
  if (!started) {
    std::filesystem::remove_all(*folder, ec);
    return Error{"the installer did not start: " + started.error().text};
  }
  if (config->before_exit) config->before_exit();
  if (config->exit) {
    config->exit();
    return {};
  }
  // Flushes every C output stream, since _exit runs no atexit handlers or static destructors.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace qvcam::webview::updater

/*
 * Checks the service for an update offer, downloads it while two watches can cancel the transfer,
 * and starts the installer. update_check stores the offer in Pending and drops held bytes of any
 * other version. update_download and update_install both run download_update, which keeps the
 * verified bytes under the version it copied from the offer. update_install then hands those bytes
 * to the framework on a thread of its own. Pending is shared by every command: its offer and bytes
 * each sit under their own mutex, and the atomic downloading and installing flags make an
 * overlapping call answer "busy" rather than run twice.
 */
#include "updater/updater.h"

#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "core/version.h"
#include "content/service_client.h"
#include "content/settings.h"
#include "platform/log.h"

namespace qvcam::updater {
namespace {

using Json = nlohmann::ordered_json;
using webview::updater::Cancel;

// The program's updater public key: the base64 of its minisign public key file.
constexpr const char* kUpdateKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTRFRTE1MjE1QzZDNEYxQQpSV1FhVDJ4Y0lSWHVWT2NhSFlp"
    "ejlFbnlQOE51N1lCME9uNmdCcHpWcDEvb2VXNHFMM0dqc2RkQwo=";
// Appended to the service base both for the configured endpoint and for each update_check call.
constexpr const char* kUpdatePath = "/v1/update/{{target}}/{{arch}}/{{current_version}}";

void log(std::string_view text) { log_line("update", text); }

// Decimal megabytes, rounded down: 2,500,000 bytes gives 2, and anything under a million gives 0.
uint64_t whole_mb(uint64_t bytes) { return bytes / 1'000'000; }

// Strips every leading 'v', so "vv1.5.0", "v1.5.0" and "1.5.0" compare equal.
std::string_view without_leading_v(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

std::optional<std::string> offered_version(Pending& pending) {
  std::lock_guard lock(pending.offered_mutex);
  if (!pending.offered) return std::nullopt;
  return pending.offered->version;
}

std::optional<std::string> downloaded_version(Pending& pending) {
  std::lock_guard lock(pending.downloaded_mutex);
  if (!pending.downloaded) return std::nullopt;
  return pending.downloaded->version;
}

// True only when both exist and name the same version; each is read under its own lock, so callers
// that use the bytes compare versions again under the downloaded lock.
bool offer_already_downloaded(Pending& pending) {
  auto offered = offered_version(pending);
  auto downloaded = downloaded_version(pending);
  return offered && downloaded && *offered == *downloaded;
}

// Clears the offer first, then the bytes, each under its own mutex, never both held at once.
void forget_offer(Pending& pending) {
  {
    std::lock_guard lock(pending.offered_mutex);
    pending.offered.reset();
  }
  std::lock_guard lock(pending.downloaded_mutex);
  pending.downloaded.reset();
}

// Clears a flag on every way out of a scope.
class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(flag) {}
  // Stores false on every exit; callers create the guard only after their exchange(true) won the
  // flag, so a "busy" refusal never clears a flag another call holds.
  ~FlagGuard() { flag_.store(false); }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Length of the UTF-8 sequence at `at` when it is white space (Unicode White_Space), else 0.
size_t white_space_at(std::string_view text, size_t at) {
  // Bytes past the end read as 0, so a multi-byte sequence cut off at the end of the text matches
  // nothing.
  auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
  unsigned char c = static_cast<unsigned char>(text[at]);
  // Space plus the ASCII controls tab through carriage return (tab, line feed, vertical tab, form
  // feed, return).
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // next line, no-break space
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // ogham space mark
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned char d = static_cast<unsigned char>(byte(2));
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)
      return 3;  // U+2000–200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // medium mathematical space
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // ideographic space
  return 0;
}

// The download's trackers, shared by the transfer thread and the watches.
struct Transfer {
  // Running byte count, added to by each chunk.
  std::atomic<uint64_t> received{0};
  // Milliseconds from start to the latest chunk; the stall watch measures quiet time from it, and
  // 0 means no chunk yet.
  std::atomic<uint64_t> last_bytes_ms{0};
  // Set by on_finish; once true the stall watch stops counting, since signature checking sends no
  // bytes.
  std::atomic<bool> finished{false};
  MonoTime start;
  Cancel cancel;
  std::mutex mutex;
  std::condition_variable ended_cv;
  // Guarded by mutex; set when the download returns, and it is what wakes and ends the watches.
  bool ended = false;
};

// Which side ended the transfer: download means it returned without a watch canceling it.
enum class Decider { download, class_app, stall };

}  // namespace

std::shared_ptr<Framework> configured_framework(webview::updater::Config config) {
  class Configured final : public Framework {
   public:
    explicit Configured(webview::updater::Config c) : config_(std::move(c)) {}
    // Builds a new updater for each check with a comparator that answers true for any pair, so
    // every offer from the service is passed on; update_check itself ignores one equal to the
    // running version.
    Result<std::optional<Offer>> check(const std::string& endpoint) override {
      auto updater = webview::updater::UpdaterBuilder(config_)
                         .version_comparator([](const std::string&, const std::string&) { return true; })
                         .endpoints({endpoint})
                         .build();
      if (!updater) return updater.error();
      return updater->check();
    }
    Result<std::string> download(const Offer& offer, const webview::updater::OnChunk& on_chunk,
                                 const webview::updater::OnFinish& on_finish, Cancel& cancel) override {
      return offer.download(on_chunk, on_finish, cancel);
    }
    Result<void> install(const Offer& offer, const std::string& bytes) override {
      return offer.install(bytes);
    }

   private:
    webview::updater::Config config_;
  };
  return std::make_shared<Configured>(std::move(config));
}

// A test setting named QVCAM_TEST_UPDATE_KEY replaces the built-in key whenever it is present.
std::string update_key_text() { return content::test_setting("QVCAM_TEST_UPDATE_KEY").value_or(kUpdateKey); }

webview::updater::Config updater_config(std::function<void()> before_exit) {
  webview::updater::Config c;
  c.endpoints = {content::service_base() + kUpdatePath};
  c.public_key = update_key_text();
  c.install_mode = "passive";
  c.current_version = core::kProgramVersion;
  c.http = content::http_settings();
  c.before_exit = std::move(before_exit);
  return c;
}

App host_app(Framework& framework, webview::Host& host) {
  std::string base = content::service_base();
  while (base.ends_with('/')) base.pop_back();
  return App{framework, system_clock(), host.emitter(), std::move(base)};
}

Result<Json> update_check(Pending& pending, const App& app) {
  std::string endpoint = app.service_base + kUpdatePath;
  // An address whose scheme does not parse is refused before the framework is asked.
  if (auto parsed = webview::updater::url_scheme(endpoint); !parsed)
    return Error{fmt::format("bad update address: {}", parsed.error().text)};
  auto answer = app.framework.check(endpoint);
  if (!answer) return answer.error();
  // No offer means up to date: both the offer and any held bytes are forgotten, and the page gets
  // null.
  if (!*answer) {
    log("checked: up to date");
    forget_offer(pending);
    return Json(nullptr);
  }
  Offer& offer = **answer;
  // "v1.4.0" offered while "1.4.0" runs counts as the same version and is dropped like no offer.
  if (without_leading_v(offer.version) == without_leading_v(offer.current_version)) {
    log(fmt::format("checked: the service offered this same version ({}), ignored", offer.version));
    forget_offer(pending);
    return Json(nullptr);
  }
  log(fmt::format("checked: version {} is ready (this is {})", offer.version, offer.current_version));
  bool ready = false;
  {
    std::lock_guard lock(pending.downloaded_mutex);
    // Bytes held for the same version survive a new check, and ready tells the page that install
    // can skip the download; bytes for any other version are dropped.
    ready = pending.downloaded && pending.downloaded->version == offer.version;
    if (!ready) pending.downloaded.reset();
  }
  Json info = Json::object();
  info["version"] = offer.version;
  info["notes"] = offer.notes.value_or("");
  info["ready"] = ready;
  std::lock_guard lock(pending.offered_mutex);
  // The offer is moved in only after info has read its fields.
  pending.offered = std::move(offer);
  return info;
}

Result<void> update_download(Pending& pending, const frames::FrameSink& sink, const App& app) {
  // Bytes already held for the offered version: success with no work.
  if (offer_already_downloaded(pending)) return {};
  if (sink.watching()) {
    // wait_logged keeps this message to once per run of class refusals; it is cleared as soon as
    // the camera is free.
    if (!pending.wait_logged.exchange(true))
      log("download waits for after class: a class app is using the camera (looks again every minute, "
          "quietly)");
    return Error{"class"};
  }
  pending.wait_logged.store(false);
  // exchange returns the old value, so a second download while one runs gets "busy".
  if (pending.downloading.exchange(true)) return Error{"busy"};
  FlagGuard downloading(pending.downloading);
  return download_update(pending, sink, app);
}

// Blocking worker: the transfer runs here while a thread of its own keeps the two watches;
// whichever finishes first decides, and the transfer is canceled and waited for.
Result<void> download_update(Pending& pending, const frames::FrameSink& sink, const App& app) {
  std::optional<Offer> copy;
  {
    std::lock_guard lock(pending.offered_mutex);
    // The transfer works from a copy; an offer changed or cleared meanwhile is caught after the
    // download.
    copy = pending.offered;
  }
  if (!copy) return Error{"nothing to download"};
  copy->timeout = kDownloadTimeLimit;
  log(fmt::format("downloading {} in the background", copy->version));

  Clock& clock = app.clock;
  auto transfer = std::make_shared<Transfer>();
  transfer->start = clock.now();
  const MonoTime start = transfer->start;

  // Only the transfer thread calls the handlers; their own state lives in the closure.
  webview::updater::OnChunk on_chunk =
      [&clock, &app, transfer, start, last_so_far = start, last_event = start - std::chrono::seconds(1),
       next_mark = uint64_t{10}](size_t n, std::optional<uint64_t> size) mutable {
        // Handler state lives in the closure: last_event starts a second before start, so the
        // first chunk emits an event whenever kProgressGap is at most a second.
        uint64_t received = transfer->received.fetch_add(n) + n;
        MonoTime now = clock.now();
        transfer->last_bytes_ms.store(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()));
        if (now - last_so_far >= kSoFarGap) {
          last_so_far = now;
          log(fmt::format("downloading: {} MB so far", whole_mb(received)));
        }
        if (now - last_event >= kProgressGap) {
          last_event = now;
          Json progress = Json::object();
          progress["downloaded"] = received;
          // Null total when the transfer does not know the size.
          progress["total"] = size ? Json(*size) : Json(nullptr);
          app.emit("update-progress", progress);
        }
        if (size && *size != 0) {
          // 450 of 1000 bytes gives 45: one call logs the 10, 20, 30 and 40 marks and leaves
          // next_mark at 50; the loop stops once past 100.
          uint64_t percent = received * 100 / *size;
          while (percent >= next_mark && next_mark <= 100) {
            log(fmt::format("download {}% ({} of {} MB)", next_mark, whole_mb(received), whole_mb(*size)));
            next_mark += 10;
          }
        }
      };
  webview::updater::OnFinish on_finish = [transfer] {
    // Stops the stall watch from counting the signature check as quiet time.
    transfer->finished.store(true);
    log("downloaded; checking its signature");
  };

  // The transfer runs on this thread and the two watches on a thread of their own: the download
  // holds one blocking worker, and a full pool cannot keep the transfer waiting while the stall
  // watch counts.
  Decider decider = Decider::download;  // written by the watches under the transfer's mutex
  std::thread watches([&clock, &sink, &decider, transfer, start] {
    std::unique_lock lock(transfer->mutex);
    MonoTime next_stall = start + kStallWatch;
    MonoTime next_class = start + kClassWatch;
    auto ended = [&] { return transfer->ended; };
    // Sleeps until the earlier of the two deadlines or until ended; wait_until returns true only
    // when ended holds, which leaves the loop.
    while (!clock.wait_until(lock, transfer->ended_cv, std::min(next_stall, next_class), ended)) {
      MonoTime now = clock.now();
      // Each watch reschedules from the time it woke, not from its old deadline.
      if (now >= next_class) {
        next_class = now + kClassWatch;
        if (sink.watching()) {
          decider = Decider::class_app;
          break;
        }
      }
      if (now >= next_stall) {
        next_stall = now + kStallWatch;
        if (!transfer->finished.load()) {
          auto last = std::chrono::milliseconds(transfer->last_bytes_ms.load());
          // With the last chunk at 30 s and now at 95 s after start, quiet is 65 s; with no chunk
          // at all it is the whole time since start.
          auto quiet = (now - start) - last;
          if (quiet >= kStallLimit) {
            decider = Decider::stall;
            break;
          }
        }
      }
    }
    if (decider != Decider::download) {
      // The transfer mutex is released before cancel runs, so cancel's action never runs while
      // this thread holds it.
      lock.unlock();
      transfer->cancel.cancel();  // a canceled transfer ends soon
    }
  });
  // The watches end with the transfer, however it ends.
  struct EndWatches {
    Transfer& transfer;
    std::thread& watches;
    // Runs when download returns or throws: sets ended, wakes the watches and joins them, so
    // decider is final and no watch outlives this call's locals.
    ~EndWatches() {
      {
        std::lock_guard lock(transfer.mutex);
        transfer.ended = true;
      }
      transfer.ended_cv.notify_all();
      watches.join();
    }
  };
  std::optional<Result<std::string>> downloaded;
  {
    EndWatches end_watches{*transfer, watches};
    downloaded.emplace(app.framework.download(*copy, on_chunk, on_finish, transfer->cancel));
  }

  // A watch's decision takes precedence over the download's own result, so a canceled transfer's
  // error text is not what the caller sees.
  if (decider == Decider::class_app) {
    log("download stopped: a class app started using the camera (it starts again later)");
    return Error{"class"};
  }
  if (decider == Decider::stall) {
    log(fmt::format(
        "download stalled at {} MB: no new bytes for {} seconds, canceled (the page tries again in 2 "
        "minutes, 3 tries, then at the next check)",
        whole_mb(transfer->received.load()), kStallLimit.count()));
    return Error{"stalled"};
  }
  Result<std::string>& result = *downloaded;
  if (!result) {
    std::string text = hide_web_addresses(result.error().text);
    log(fmt::format("download failed: {}", text));
    return Error{text};
  }
  // An offer cleared or changed during the transfer means the bytes are discarded and nothing is
  // held.
  if (offered_version(pending) != copy->version) {
    log(fmt::format("downloaded {}, but the service no longer offers it: not kept", copy->version));
    return Error{"changed"};
  }
  uint64_t size = result->size();
  log(fmt::format("downloaded and verified ({} MB): ready to install", whole_mb(size)));
  {
    std::lock_guard lock(pending.downloaded_mutex);
    // The bytes are stored before the closing event below, so anything reacting to that event
    // already finds them held.
    pending.downloaded = Downloaded{copy->version, std::make_shared<const std::string>(std::move(*result))};
  }
  Json last = Json::object();
  last["downloaded"] = 1;
  last["total"] = 1;
  app.emit("update-progress", last);
  return {};
}

std::future<Result<void>> start_install_task(const App& app, Offer offer,
                                             std::shared_ptr<const std::string> bytes) {
  // A thread of its own, not the blocking pool: the command waiting for it holds a pool worker,
  // and with every worker busy a task posted there would never start.
  return std::async(std::launch::async,
                    [&framework = app.framework, offer = std::move(offer), bytes = std::move(bytes)] {
                      // The task holds its own reference to the bytes, so Pending dropping them
                      // mid-install leaves this copy alive; framework is borrowed, and
                      // update_install waits for the task before returning.
                      return framework.install(offer, *bytes);
                    });
}

Result<void> update_install(Pending& pending, const frames::FrameSink& sink, const App& app) {
  // Refused before any download, and every refusal is logged.
  if (sink.watching()) {
    log("install refused: a class app is using the camera");
    return Error{"class"};
  }
  if (!offer_already_downloaded(pending)) {
    // Installing with nothing held downloads first under the same downloading flag as
    // update_download, so the two commands exclude each other.
    if (pending.downloading.exchange(true)) return Error{"busy"};
    FlagGuard downloading(pending.downloading);
    // Download errors ("class", "stalled", "changed", "nothing to download") pass through
    // unchanged.
    if (auto downloaded = download_update(pending, sink, app); !downloaded) return downloaded.error();
  }
  std::optional<Offer> offer;
  {
    std::lock_guard lock(pending.offered_mutex);
    offer = pending.offered;
  }
  if (!offer) return Error{"nothing to install"};
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(pending.downloaded_mutex);
    // Versions are compared again under the lock, since a check may have replaced the offer or
    // dropped the bytes.
    if (!pending.downloaded || pending.downloaded->version != offer->version) return Error{"changed"};
    bytes = pending.downloaded->bytes;
  }
  // A second "Restart now" while the first install runs would start the installer twice.
  if (pending.installing.exchange(true)) return Error{"busy"};
  FlagGuard installing(pending.installing);
  log(fmt::format("installing {}", offer->version));
  auto task = start_install_task(app, *offer, std::move(bytes));
  Result<void> installed;
  try {
    // get rethrows what install threw; that text is returned as is, without an "install failed"
    // line.
    installed = task.get();
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"the install task failed"};
  }
  if (!installed) {
    std::string text = hide_web_addresses(installed.error().text);
    log(fmt::format("install failed: {}", text));
    return Error{text};
  }
  return {};
}

std::string hide_web_addresses(std::string_view text) {
  std::string out;
  for (;;) {
    size_t http = text.find("http://");
    size_t https = text.find("https://");
    // npos is the largest value, so min picks whichever scheme occurs first, or npos if neither
    // does.
    size_t at = std::min(http, https);
    if (at == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, at);
    out += "<web address>";
    size_t end = at;
    while (end < text.size()) {
      char c = text[end];
      if (c == '"' || c == '\'' || c == ')' || c == '>' || white_space_at(text, end) != 0) break;
      ++end;
    }
    // The rest after each address is scanned again, so every address in the text is replaced.
    text.remove_prefix(end);
  }
}

}  // namespace qvcam::updater

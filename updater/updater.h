#pragma once
// The updater's policy around the framework's updater: the process-wide `Pending` record, the
// update check, the background download with its class and stall watches, and the install.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frames/frame_sink.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/webview/host.h"
#include "platform/webview/updater.h"

namespace qvcam::updater {

using Offer = webview::updater::Update;

struct Downloaded {
  std::string version;
  // The signature-checked installer; shared, never changed, so readers copy only the pointer.
  std::shared_ptr<const std::string> bytes;
};

// One per process, made empty by the builder.
struct Pending {
  std::mutex offered_mutex;
  std::optional<Offer> offered;
  std::mutex downloaded_mutex;
  std::optional<Downloaded> downloaded;
  std::atomic<bool> downloading{false};
  std::atomic<bool> wait_logged{false};
  // Set while an install task runs, so a second install (a double click) cannot start another.
  std::atomic<bool> installing{false};
};

// The framework's updater as the commands call it; tests put a stand-in in its place.
class Framework {
 public:
  virtual ~Framework() = default;
  // An updater from the configured settings, with a version rule that accepts every offer and
  // `endpoint` as its only endpoint, asked for an update. Blocking.
  virtual Result<std::optional<Offer>> check(const std::string& endpoint) = 0;
  // Blocking; the bytes only after their signature check.
  virtual Result<std::string> download(const Offer& offer, const webview::updater::OnChunk& on_chunk,
                                       const webview::updater::OnFinish& on_finish,
                                       webview::updater::Cancel& cancel) = 0;
  // Ends the process once the installer started; returns only with an error (or in tests).
  virtual Result<void> install(const Offer& offer, const std::string& bytes) = 0;
};

// The framework's updater built from `config` (its endpoint list is replaced at each check).
std::shared_ptr<Framework> configured_framework(webview::updater::Config config);

// The configured updater key: the program's own, or QVCAM_TEST_UPDATE_KEY in a headless run of
// the test build.
std::string update_key_text();
// The program's updater settings: the service's update endpoint, the key, the "passive" install
// mode, the program's version and client settings, and the framework's clean-up hook.
webview::updater::Config updater_config(std::function<void()> before_exit);

// What the commands use of the application besides `Pending` and the frame sink.
struct App {
  Framework& framework;
  Clock& clock;
  // Emits an event with its payload to every page. Any thread; never blocks.
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  // The service base address ("https://host", no trailing "/").
  std::string service_base;
};

// The application's view for the commands: the host's emitter, the real clock and the
// configured service.
App host_app(Framework& framework, webview::Host& host);

inline constexpr std::chrono::seconds kDownloadTimeLimit{5400};
inline constexpr std::chrono::seconds kStallLimit{60};
inline constexpr std::chrono::seconds kStallWatch{1};
inline constexpr std::chrono::seconds kClassWatch{2};
inline constexpr std::chrono::milliseconds kProgressGap{250};
inline constexpr std::chrono::seconds kSoFarGap{30};

// The update check: the offered update as {version, notes, ready}, or null. Blocking worker.
Result<nlohmann::ordered_json> update_check(Pending& pending, const App& app);

// The update download: null, or "class", "busy", "changed", "stalled", "nothing to download",
// or the framework's text with web addresses hidden. Blocking worker; may run for an hour.
Result<void> update_download(Pending& pending, const frames::FrameSink& sink, const App& app);

// The download itself; the caller sets and clears `downloading` around it.
Result<void> download_update(Pending& pending, const frames::FrameSink& sink, const App& app);

// Installs the offer (downloading it first when needed); on success the process ends. Blocking worker.
Result<void> update_install(Pending& pending, const frames::FrameSink& sink, const App& app);

// Runs the framework's install on a worker thread of its own (never one of the pool the command
// itself holds); the future holds its result, or the task's failure as an exception.
std::future<Result<void>> start_install_task(const App& app, Offer offer,
                                             std::shared_ptr<const std::string> bytes);

// Every http:// or https:// address replaced by "<web address>", up to white space or one of
// the characters " ' ) >.
std::string hide_web_addresses(std::string_view text);

}  // namespace qvcam::updater

#pragma once
// The framework's updater: asks an update endpoint for another version, downloads the installer
// it names with progress and cancel, hands the bytes back only after their minisign check, and
// starts the installer.
//
// The protocol: GET <endpoint> with {{target}}, {{arch}} and {{current_version}} filled in.
// 204 means no update; 200 carries {"version", "notes"?, "url", "signature"} where "signature"
// is the base64 of the installer's minisign signature file. Endpoint and "url" are https only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/result.h"

namespace qvcam::webview::updater {

// Installers larger than this are refused before and while they download.
inline constexpr uint64_t kMaxInstallerBytes = uint64_t{1} << 30;

// This build's {{target}} and {{arch}}.
const char* build_target();
const char* build_arch();

struct Config {
  std::vector<std::string> endpoints;
  // The base64 of the two-line minisign public key file (152 characters).
  std::string public_key;
  // "passive": the installer's own arguments for a run with progress but no questions.
  std::string install_mode = "passive";
  std::string current_version;
  http::Settings http;
  // The framework's clean-up before the process ends for an install. Runs on the install thread.
  std::function<void()> before_exit;
  // Ends the process with exit code 0; tests put a stand-in here.
  std::function<void()> exit;
  // Where the installer's private folder is made; empty: the system's temporary folder.
  std::filesystem::path temp_folder;
  uint64_t max_installer_bytes = kMaxInstallerBytes;
};

// Ends a download from another thread. Any thread.
class Cancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Runs `action` at cancel(), or at once when that already happened.
  void on_cancel(std::function<void()> action);
  void clear_action();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::function<void()> action_;
};

// Called with each piece's byte count and the size the server announced, if any.
using OnChunk = std::function<void(size_t bytes, std::optional<uint64_t> announced)>;
// Called once after the last piece, before the signature check.
using OnFinish = std::function<void()>;

// One offer of the service.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  std::string target;
  // The download's whole-request time limit.
  std::chrono::milliseconds timeout{std::chrono::minutes(30)};
  std::shared_ptr<const Config> config;

  // The installer's bytes after their signature check. Blocking; ends with a `cancelled`
  // failure soon after `cancel` fires.
  Result<std::string> download(const OnChunk& on_chunk, const OnFinish& on_finish, Cancel& cancel) const;
  // Writes the bytes into a fresh private folder, starts them there with the install mode's
  // arguments, runs the clean-up hook and ends the process with exit code 0. Returns only when
  // the start was refused (with the system's text), or when a test's `exit` returns.
  Result<void> install(const std::string& bytes) const;
};

class Updater {
 public:
  // Nothing when the service has no update or the version rule turns the offer down.
  Result<std::optional<Update>> check() const;

 private:
  friend class UpdaterBuilder;
  std::shared_ptr<const Config> config_;
  std::function<bool(const std::string& current, const std::string& offered)> rule_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(Config config);
  // Whether an offered version counts as an update; by default any other version does.
  UpdaterBuilder& version_comparator(
      std::function<bool(const std::string& current, const std::string& offered)> rule);
  UpdaterBuilder& endpoints(std::vector<std::string> urls);
  // Fails when an endpoint is not an https address or the public key cannot be read.
  Result<Updater> build();

 private:
  Config config_;
  std::function<bool(const std::string&, const std::string&)> rule_;
};

// "https" when `url` parses, or the parser's text.
Result<std::string> url_scheme(const std::string& url);

}  // namespace qvcam::webview::updater

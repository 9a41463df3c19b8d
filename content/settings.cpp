/*
 * Gives the service base address, the content key and the test authority file, each from the build
 * unless a test setting replaces it. Test settings come from the environment only in a build
 * defining QVCAM_TEST_SETTINGS, and only when QVCAM_HEADLESS is "1".
 */
#include "content/settings.h"

#include "platform/environment.h"
#include "platform/log.h"

#ifndef QVCAM_SERVICE_BASE
#error "the build names the service base address"
#endif

namespace qvcam::content {

// The shipped program has no test settings at all: only the test build, which defines
// QVCAM_TEST_SETTINGS, reads them, and then only in a headless run.
std::optional<std::string> test_setting(const char* name) {
#ifdef QVCAM_TEST_SETTINGS
  if (env::get("QVCAM_HEADLESS") != "1") return std::nullopt;
  return env::get(name);
#else
  (void)name;
  return std::nullopt;
#endif
}

std::string service_base() { return test_setting("QVCAM_TEST_SERVICE").value_or(QVCAM_SERVICE_BASE); }

std::string service_origin(std::string_view base) {
  std::string_view scheme;
  for (std::string_view s : {"https://", "http://"})
    if (base.starts_with(s)) scheme = s;
  if (scheme.empty()) return {};
  auto rest = base.substr(scheme.size());
  auto authority = rest.substr(0, rest.find('/'));
  auto colon = authority.rfind(':');
  auto host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  if (host.empty()) return {};
  for (char c : host) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '.' && c != '-') return {};
  }
  if (colon != std::string_view::npos) {
    auto port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return {};
    for (char c : port)
      if (c < '0' || c > '9') return {};
  }
  return std::string(scheme) + std::string(authority);
}

std::string content_key_text() { return test_setting("QVCAM_TEST_CONTENT_KEY").value_or(kContentKey); }

std::optional<std::filesystem::path> test_ca_file() {
  if (auto file = test_setting("QVCAM_TEST_CA_FILE")) return std::filesystem::path(*file);
  return std::nullopt;
}

// Logs each test setting that is set, with its value; in a build without test settings nothing is
// logged.
void log_test_settings() {
  for (const char* name :
       {"QVCAM_TEST_SERVICE", "QVCAM_TEST_CONTENT_KEY", "QVCAM_TEST_CA_FILE", "QVCAM_TEST_UPDATE_KEY"}) {
    if (auto value = test_setting(name))
      log_line("app", std::string("test setting ") + name + " = " + *value);
  }
}

}  // namespace qvcam::content

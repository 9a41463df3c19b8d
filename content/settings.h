#pragma once
// Where the content service lives and which key signs its lists: constants of the program. Only
// the test build lets a headless run point them elsewhere and trust a test certificate authority.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvcam::content {

// The program's content-signing public key: 32 bytes, standard base64.
inline constexpr const char* kContentKey = "XidiRV07xO6yKUMU1t/pmH+L2rzKa1aHKDrYK4adjd8=";

// A test setting from the environment in a headless run of the test build; never anything in
// the shipped program.
std::optional<std::string> test_setting(const char* name);
// The service base address: the build's value, or QVCAM_TEST_SERVICE in a headless test run.
std::string service_base();
// The origin of a service base address ("https://host" or "https://host:port"), for the pages'
// image rule; empty when the address is not a plain http(s) host, so nothing else gets in.
std::string service_origin(std::string_view base);
// The configured key text: kContentKey, or QVCAM_TEST_CONTENT_KEY in a headless test run.
std::string content_key_text();
// QVCAM_TEST_CA_FILE in a headless test run: the one certificate authority then trusted.
std::optional<std::filesystem::path> test_ca_file();
// Logs (tag "app") each test setting in force; the set-up step calls it once at start.
void log_test_settings();

}  // namespace qvcam::content

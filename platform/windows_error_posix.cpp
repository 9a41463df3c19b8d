/*
 * Gives the functions of windows_error.h a body on systems without Windows message tables.
 * system_message looks codes up in a fixed table of Windows wordings, windows_error_message
 * prefers the error object's texts over that table, and windows_error_text joins the trimmed
 * message with the code in hexadecimal. No function keeps state.
 */
#include "platform/windows_error.h"

#include <array>
#include <cstdio>
#include <utility>

namespace qvcam {
namespace {

// The system messages of the codes this program meets, as Windows words them.
constexpr std::array<std::pair<uint32_t, const char*>, 14> kMessages{{
    {0x80004005, "Unspecified error\r\n"},
    {0x80004002, "No such interface supported\r\n"},
    {0x80004003, "Invalid pointer\r\n"},
    {0x80070057, "The parameter is incorrect.\r\n"},
    {0x8007048F, "The device is not connected.\r\n"},
    {0x800700AA, "The requested resource is in use.\r\n"},
    {0x80070490, "Element not found.\r\n"},
    {0x80070492, "The property set does not exist on the object.\r\n"},
    {kClassNotRegistered, "Class not registered\r\n"},
    {kAccessDenied, "Access is denied.\r\n"},
    {kOutOfMemory, "Not enough memory resources are available to complete this operation.\r\n"},
    {kModuleNotFound, "The specified module could not be found.\r\n"},
    {kProcNotFound, "The specified procedure could not be found.\r\n"},
    {kPlatformNotInitialized, "Platform not initialized. Please call MFStartup().\r\n"},
}};

// Linear search over the fourteen entries; nullptr for a code not listed, which system_message
// turns into an empty string.
const char* lookup(uint32_t code) {
  for (const auto& [c, text] : kMessages) {
    if (c == code) return text;
  }
  return nullptr;
}

// Drops trailing tabs, newlines, vertical tabs, form feeds, carriage returns and spaces, so the
// table's "\r\n" endings go; an all-blank text yields npos and is erased from 0, leaving it empty.
std::string trim_end(std::string text) {
  auto end = text.find_last_not_of("\t\n\v\f\r ");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

}  // namespace

std::string system_message(uint32_t code) {
  if (const char* text = lookup(code)) return text;
  // A code not in the table is tried again with bit 0x10000000 cleared, so a code differing only
  // in that bit gets the same text.
  if ((code & 0x10000000u) != 0) {
    if (const char* text = lookup(code & ~0x10000000u)) return text;
  }
  return {};
}

std::string windows_error_message(const WindowsError& error) {
  if (!error.object) return trim_end(system_message(error.code));
  const ErrorObject& o = *error.object;
  // Restricted description first, then the details description; when both are empty the plain
  // description is used, even if empty, because once an object is present the system table is
  // never consulted.
  if (o.has_restricted_details) {
    if (!o.restricted_description.empty()) return trim_end(o.restricted_description);
    if (!o.details_description.empty()) return trim_end(o.details_description);
  }
  return trim_end(o.description);
}

std::string hresult_hex(uint32_t code) {
  // "0x" plus eight digits and the terminator fit in 16 bytes: 5 prints as "0x00000005".
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", code);
  return buffer;
}

std::string windows_error_text(const WindowsError& error) {
  auto message = windows_error_message(error);
  // An access-denied error without an object gives "Access is denied. (0x80070005)", the table's
  // "\r\n" trimmed away.
  if (message.empty()) return hresult_hex(error.code);
  return message + " (" + hresult_hex(error.code) + ")";
}

}  // namespace qvcam

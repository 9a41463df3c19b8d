/*
 * Tests how a Windows error becomes text. The error object's description wins over the system
 * message, the restricted description wins when flagged, and the details are used when that text
 * is empty. Trailing white space is trimmed, and the code follows in upper-case hex.
 */
#include "platform/windows_error.h"

#include <gtest/gtest.h>

namespace qvcam {
namespace {

TEST(WindowsError, TextPrefersTheErrorObjectAndTrimsTrailingSpace) {
  struct Case {
    const char* name;
    WindowsError error;
    const char* text;
  };
  ErrorObject plain{"Object said \r\n", false, "", ""};
  ErrorObject restricted{"plain", true, "Restricted\t ", "details"};
  ErrorObject empty_restricted{"plain", true, "", "From details\n"};
  ErrorObject nothing{"", false, "", ""};
  // In the third case the 0x10000000 bit is cleared to find the message, but the printed code
  // keeps it.
  const Case cases[] = {
      {"system message", {kAccessDenied, std::nullopt}, "Access is denied. (0x80070005)"},
      {"no system message", {0x80131234, std::nullopt}, "0x80131234"},
      {"ntdll bit cleared",
       {kOutOfMemory | 0x10000000u, std::nullopt},
       "Not enough memory resources are available to complete this operation. (0x9007000E)"},
      {"object description", {kAccessDenied, plain}, "Object said (0x80070005)"},
      {"restricted description", {kAccessDenied, restricted}, "Restricted (0x80070005)"},
      {"details description", {kAccessDenied, empty_restricted}, "From details (0x80070005)"},
      {"object with no text", {kAccessDenied, nothing}, "0x80070005"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_error_text(c.error), c.text) << c.name;
}

}  // namespace
}  // namespace qvcam

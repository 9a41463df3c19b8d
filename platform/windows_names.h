#pragma once
// Names that Windows does not store as written: a device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, in any case and with any extension) opens the device, and a trailing dot or space is
// dropped, so "Props." is "Props". A name that reaches the disk must pass both checks, or two
// different texts could name one file. One check for every module that turns texts into names.
#include <string_view>

namespace qvcam::windows_names {

// True when Windows reads the name (one path component, UTF-8) as a device.
bool is_device_name(std::string_view name);

// Length in bytes of the leading device word of a device name ("CON" of "con.png"), else 0.
size_t device_word_length(std::string_view name);

// True when Windows would store or open the name under another text, or refuses it: it ends in
// "." or " ", holds a character U+0000 to U+001F, or is a device name.
bool is_altered_by_windows(std::string_view name);

}  // namespace qvcam::windows_names

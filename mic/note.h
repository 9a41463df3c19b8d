#pragma once
// The safety note "mic-muted.json" in the settings folder: which microphones the program muted,
// for which running instance and since which start of the machine. Written before anything is
// muted, removed only when everything reads back as on. Beside it the sign-in entry, which
// starts the program's restore mode at the next sign-in.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mic/mic_access.h"
#include "platform/result.h"

namespace qvcam::mic {

struct Note {
  uint32_t pid = 0;  // 0: the note belongs to no instance
  std::string exe;
  std::vector<Mic> mics;
  uint64_t boot = 0;  // Unix seconds of the machine's start; 0: no value
  bool keep = false;
  bool operator==(const Note&) const = default;
};

inline constexpr const char* kNoteFile = "mic-muted.json";

std::string note_text(const Note& note);  // pretty, two spaces, the keys in their order
std::optional<Note> parse_note(std::string_view text);

Result<std::filesystem::path> mic_note_path();
std::optional<Note> read_mic_note();
Result<void> write_mic_note(const Note& note);
void remove_mic_note();
// `exe` is the program's path as text, a byte that is not UTF-8 read as U+FFFD.
Note make_mic_note(uint32_t pid, const std::vector<Mic>& carried, const std::vector<Mic>& newly);
// A program path as the note keeps it: UTF-8, each invalid sequence replaced by U+FFFD.
std::string program_text(const std::string& path);

// Wall time minus the time since the machine started, in whole seconds; 0 when the uptime is
// the larger.
uint64_t boot_value_now();
// Less than 120 s apart.
bool same_boot(uint64_t boot, uint64_t now);
// `boot` is 0 or belongs to the machine's current start.
bool boot_is_current(uint64_t boot);

std::optional<Note> own_note(const std::optional<Note>& note);
std::optional<Note> stale_note();
bool note_writer_running(const Note& note);

// Writes (on) or deletes (off) the sign-in entry; failures are logged only.
void set_sign_in_entry(bool on);

}  // namespace qvcam::mic

/*
 * Stores, reads and judges the safety note, a JSON file in the settings folder, and sets the
 * sign-in entry beside it. note_text and parse_note convert between Note and text; read_mic_note
 * and write_mic_note add the file path, a size limit and an atomic write. A boot value taken from
 * the shared clock lets own_note and stale_note tell a note of this process from one left by an
 * earlier start. They also tell it from one whose pid still runs the program named in exe.
 */
#include "mic/note.h"

#include <fmt/format.h>

#include "core/settings_store.h"
#include "mic/mic_system.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/program_file.h"
#include "platform/startup_entry.h"
#include "platform/text.h"
#include "platform/unicode_text.h"

namespace qvcam::mic {

using Json = nlohmann::ordered_json;

std::string note_text(const Note& note) {
  Json j = Json::object();
  j["pid"] = note.pid;
  j["exe"] = note.exe;
  j["mics"] = mics_json(note.mics);
  j["boot"] = note.boot;
  j["keep"] = note.keep;
  return j.dump(2);
}

// pid, exe and mics are required; a missing boot or keep leaves 0 or false. A present key of the
// wrong type, a pid above UINT32_MAX, or any mic without a string id and name rejects the whole
// note. Other keys are ignored.
std::optional<Note> parse_note(std::string_view text) {
  auto value = core::parse_json_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  const Json& j = *value;
  auto pid = j.find("pid");
  auto exe = j.find("exe");
  auto mics = j.find("mics");
  if (pid == j.end() || exe == j.end() || mics == j.end()) return std::nullopt;
  if (!pid->is_number_unsigned() || pid->get<uint64_t>() > UINT32_MAX || !exe->is_string() ||
      !mics->is_array())
    return std::nullopt;
  Note note;
  note.pid = static_cast<uint32_t>(pid->get<uint64_t>());
  note.exe = exe->get<std::string>();
  for (const auto& m : *mics) {
    if (!m.is_object()) return std::nullopt;
    auto id = m.find("id");
    auto name = m.find("name");
    if (id == m.end() || name == m.end() || !id->is_string() || !name->is_string()) return std::nullopt;
    note.mics.push_back(Mic{id->get<std::string>(), name->get<std::string>()});
  }
  if (auto boot = j.find("boot"); boot != j.end()) {
    if (!boot->is_number_unsigned()) return std::nullopt;
    note.boot = boot->get<uint64_t>();
  }
  if (auto keep = j.find("keep"); keep != j.end()) {
    if (!keep->is_boolean()) return std::nullopt;
    note.keep = keep->get<bool>();
  }
  return note;
}

// Without a settings folder every note call below stops: reads give nothing, writes fail, removal
// does nothing.
Result<std::filesystem::path> mic_note_path() {
  auto folder = core::settings_folder();
  if (!folder) return Error{core::kNoSettingsFolder};
  return *folder / kNoteFile;
}

std::optional<Note> read_mic_note() {
  auto file = mic_note_path();
  if (!file) return std::nullopt;
  // Read at start and on every tick of the guard: an oversize file is refused by its length.
  auto text = files::read_own(*file, core::kMaxJsonFileBytes);
  if (!text) return std::nullopt;
  return parse_note(*text);
}

// The write error is reworded with the file name but keeps its code.
Result<void> write_mic_note(const Note& note) {
  auto file = mic_note_path();
  if (!file) return file.error();
  if (auto r = core::write_atomic(*file, note_text(note)); !r)
    return Error{fmt::format("could not write {}: {}", kNoteFile, r.error().text), r.error().code};
  return {};
}

// Removes the note and the ".bak" file beside it; a failed or needless removal is ignored.
void remove_mic_note() {
  auto file = mic_note_path();
  if (!file) return;
  (void)files::remove(*file);
  auto bak = *file;
  bak += ".bak";
  (void)files::remove(bak);
}

std::string program_text(const std::string& path) { return text::encode_utf8(text::decode_utf8(path)); }

// The newly muted microphones come first, then the carried ones. An unknown program path leaves
// exe empty.
Note make_mic_note(uint32_t pid, const std::vector<Mic>& carried, const std::vector<Mic>& newly) {
  Note note;
  note.pid = pid;
  auto exe = mic_system().program_path();
  note.exe = exe ? program_text(exe->string()) : std::string();
  note.mics = newly;
  note.mics.insert(note.mics.end(), carried.begin(), carried.end());
  note.boot = boot_value_now();
  return note;
}

// Example: wall time 5000 s and uptime 1200 s give 3800. A negative wall time or an uptime above
// the wall time gives 0, the no-value mark.
uint64_t boot_value_now() {
  Clock& clock = *mic_system().clock;
  auto wall = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  auto up = std::chrono::duration_cast<std::chrono::seconds>(clock.since_boot()).count();
  if (wall <= 0 || up > wall) return 0;
  return static_cast<uint64_t>(wall - up);
}

// Absolute difference taken without unsigned wrap-around: 1000 and 1119 are the same start, 1000
// and 1120 are not.
bool same_boot(uint64_t boot, uint64_t now) { return (boot > now ? boot - now : now - boot) < 120; }

bool boot_is_current(uint64_t boot) { return boot == 0 || same_boot(boot, boot_value_now()); }

// Both the pid and the start must match, so the same pid reused after a restart does not make a
// note this process's own.
std::optional<Note> own_note(const std::optional<Note>& note) {
  if (!note || note->pid != mic_system().current_pid() || !boot_is_current(note->boot)) return std::nullopt;
  return note;
}

// Absent and own notes give nothing. A note from another start is stale whoever now holds its pid.
// One from this start is stale only when its pid no longer runs the program named in exe.
std::optional<Note> stale_note() {
  auto note = read_mic_note();
  if (!note || own_note(note)) return std::nullopt;
  if (!boot_is_current(note->boot)) return note;
  if (note_writer_running(*note)) return std::nullopt;
  return note;
}

// The running file's name loses its replaced mark and is put into the note's UTF-8 form, then
// compared ignoring ASCII case.
bool note_writer_running(const Note& note) {
  auto program = mic_system().process_program(note.pid);
  if (!program) return false;
  return equal_ignoring_ascii_case(program_text(program_file::without_replaced_mark(*program)), note.exe);
}

// Switching off goes ahead without the program's path; only a failure to write the entry is
// logged, a failure to delete it is not.
void set_sign_in_entry(bool on) {
  auto file = mic_system().sign_in_entry_file();
  if (!file) {
    log_line("mic", "sign-in safety entry: could not open the autostart folder (no configuration folder)");
    return;
  }
  auto program = mic_system().program_path();
  if (on && !program) {
    // An entry without the program's path would start nothing at sign-in.
    log_line("mic", "sign-in safety entry: not written (the program's own path is not known)");
    return;
  }
  StartupEntry entry(*file, program.value_or(""), {"--mic-restore"});
  auto done = entry.set_enabled(on);
  if (!done && on)
    log_line("mic", fmt::format("sign-in safety entry: could not be written ({})", done.error().text));
}

}  // namespace qvcam::mic

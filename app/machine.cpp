#include "app/machine.h"

#include "engine/measure.h"
#include "engine/probes.h"
#include "frames/windows_build.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/unicode_text.h"

#include <fmt/format.h>
#include <unistd.h>

#include <sstream>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process_stats.h"

namespace qvcam::app {
namespace {

// The installer's note is a few lines, but it only grows: of a larger one its end is read, where
// the last step is; a tail of blank lines is stepped over a read at a time, so far back.
constexpr uint64_t kMostInstallerNoteBytes = 1 << 20;
constexpr int kMostInstallerNoteReads = 16;

// Nothing but white space and byte-order marks.
bool blank(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with("\xEF\xBB\xBF")) {
      i += 2;
      continue;
    }
    if (std::string_view(" \t\r\n\f\v").find(text[i]) == std::string_view::npos) return false;
  }
  return true;
}

// The note's text, or, when it is longer, the last kMostInstallerNoteBytes from the start of a
// line that hold more than blank lines (read backwards at most kMostInstallerNoteReads times;
// when none is found, the blank text last read).
// Opened as read_all opens: a pipe at its name answers at once, links are followed.
std::optional<std::string> read_installer_note(const std::filesystem::path& file) {
  auto in = files::open_read(file);
  if (!in) return std::nullopt;
  uint64_t end = in->size();
  for (int reads = 0; reads < kMostInstallerNoteReads; ++reads) {
    const uint64_t from = end > kMostInstallerNoteBytes ? end - kMostInstallerNoteBytes : 0;
    std::string text(static_cast<size_t>(end - from), '\0');
    size_t done = 0;
    while (done < text.size()) {
      auto n = in->read_at(from + done, text.data() + done, text.size() - done);
      if (!n) return std::nullopt;
      if (*n == 0) break;  // shrunk while read
      done += *n;
    }
    text.resize(done);
    if (from == 0) return text;
    // The first line read is the end of a longer one, maybe cut inside a character: it is read
    // whole by the next read back, when the lines after it are blank.
    auto lf = text.find('\n');
    if (lf == std::string::npos) return std::nullopt;
    text.erase(0, lf + 1);
    // A line longer than a read before the blank ones ends the search as well.
    if (!blank(text) || from + lf + 1 >= end || reads + 1 == kMostInstallerNoteReads) return text;
    end = from + lf + 1;
  }
  return std::nullopt;
}

// The last line of the installer's note that is not blank, trimmed at both ends and without
// leading byte-order marks. Lines end at LF, and only a CR right before an LF belongs to the line
// end. A note that is not UTF-8 text says nothing.
std::optional<std::string> last_installer_step(const std::string& text) {
  if (text::encode_utf8(text::decode_utf8(text)) != text) return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = trim_white_space(*it);
    while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = trim_white_space(line);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

}  // namespace

unsigned windows_build() { return frames::windows_build(); }

void seed_machine_registry() {
  // A build named in the environment holds for this start whatever an earlier one stored.
  auto wanted = env::get("QVCAM_WINDOWS_BUILD");
  seed_processor_clock();
  if (!wanted && frames::reg_get_string(frames::kCurrentVersionKey, "CurrentBuildNumber")) return;
  (void)registry::set_string(registry::Root::local_machine, frames::kCurrentVersionKey, "CurrentBuildNumber",
                             wanted.value_or("22631"));
}

void seed_processor_clock() {
  // Windows writes the processor's name and rated clock at every boot; here the system's figures
  // are taken at every start.
  auto text = files::read_all("/proc/cpuinfo");
  if (!text) return;
  if (auto mhz = process::cpuinfo_mhz(*text))
    (void)registry::set_dword(registry::Root::local_machine, process::kProcessorKey, "~MHz", *mhz);
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    if (!line.starts_with("model name") || colon == std::string::npos) continue;
    (void)registry::set_string(registry::Root::local_machine, process::kProcessorKey, "ProcessorNameString",
                               line.substr(colon + 1));
    break;
  }
}

MachineFacts read_machine_facts(bool background, const std::optional<std::filesystem::path>& install_folder) {
  MachineFacts f;
  f.background = background;
  if (auto name = frames::reg_get_string(process::kProcessorKey, "ProcessorNameString"))
    f.processor = std::string(trim_white_space(*name));
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  f.logical_processors = n > 0 ? static_cast<unsigned>(n) : 0;
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0)
    f.memory_gib = static_cast<double>(pages) * static_cast<double>(page) / 1073741824.0;
  f.windows_build = windows_build();
  // The engine's own probes: the run-time from the registry stand-in and the system libraries,
  // the graphics adapter from /sys/class/drm.
  if (auto v = engine::vc_runtime_version())
    f.vc_runtime = fmt::format("{}.{}.{}", v->major, v->minor, v->build);
  if (const auto& adapter = engine::first_graphics_adapter())
    f.chip = GraphicsChip{adapter->name, adapter->vendor_id};
  f.intel_integrated = engine::has_intel_integrated_graphics();
  f.vc_runtime_problem = engine::check_vc_runtime();
  // The note is read through the files layer: a pipe at its name would hold the start for ever.
  // Links are followed: only administrators write the install folder, and packaging links files.
  if (install_folder) {
    f.installer_log = read_installer_note(*install_folder / "engine" / "vc-runtime.log");
  }
  return f;
}

std::vector<std::string> machine_note_lines(const MachineFacts& f) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("started {} (version {})",
                              f.background ? "by Windows at sign-in (hidden)" : "by the teacher", f.version));
  lines.push_back(fmt::format("this PC: {}, {} threads, {:.0f} GB memory, Windows build {}", f.processor,
                              f.logical_processors, f.memory_gib, f.windows_build));
  std::string runtime =
      fmt::format("Microsoft Visual C++ runtime (x64): {} (the native cut-out engine needs {}.{} or newer)",
                  f.vc_runtime.value_or("not installed"), 14, 44);
  if (f.vc_runtime_problem) runtime += "; " + *f.vc_runtime_problem;
  if (f.installer_log) {
    if (auto step = last_installer_step(*f.installer_log)) runtime += "; installer's runtime step: " + *step;
  }
  lines.push_back(runtime);
  // The engine's own sentence of the "auto" rule on this machine.
  std::optional<engine::GraphicsAdapter> adapter;
  if (f.chip) adapter = engine::GraphicsAdapter{f.chip->vendor, f.chip->description, 0};
  lines.push_back(engine::auto_rule_sentence(f.intel_integrated, adapter));
  return lines;
}

}  // namespace qvcam::app

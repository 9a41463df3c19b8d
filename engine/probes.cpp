/*
 * Reads hardware facts from the Linux /sys tree and the system's PCI ID list: the first graphics
 * adapter's name, vendor, memory and bus position, the count of physical cores and of online
 * logical processors, and whether the Visual C++ runtime is recent enough and its libraries load.
 * Files go through read_line and read_number, which give nothing instead of throwing on a missing
 * or malformed file. The adapter and the integrated-graphics answer are worked out once per
 * process in function statics. The engine's thread count is derived from the core count, falling
 * back to the logical count.
 */
#include "engine/probes.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/dynamic_library.h"
#include "platform/registry.h"

namespace qvcam::engine {
namespace fs = std::filesystem;

namespace {

// Read plainly: these names are the kernel's own (/sys) or the system's package data, which no
// one but the system can place.
std::optional<std::string> read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

std::optional<uint64_t> read_number(const fs::path& file, int base) {
  auto line = read_line(file);
  if (!line || line->empty()) return std::nullopt;
  try {
    size_t used = 0;
    // With base 16 stoull accepts a leading "0x", the form sysfs uses for IDs, so "0x1234" reads
    // as 4660. used must cover the whole line, so "12ab" in base 10 gives nothing rather than 12.
    uint64_t n = std::stoull(*line, &used, base);
    if (used != line->size()) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The system's PCI ID list (Debian's pci.ids package).
constexpr const char* kPciIds = "/usr/share/misc/pci.ids";

// "hhhh  text" at the start of `line`, the ID list's form of a vendor or device entry.
std::optional<std::pair<uint32_t, std::string>> pci_entry(std::string_view line) {
  // Needs four ID characters, two spaces and at least one name character: "1234  Example" gives
  // (0x1234, "Example").
  if (line.size() < 7 || line.substr(4, 2) != "  ") return std::nullopt;
  uint32_t id = 0;
  for (char c : line.substr(0, 4)) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return std::nullopt;
    id = id * 16 + static_cast<uint32_t>(v);
  }
  std::string name(line.substr(6));
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return std::make_pair(id, name);
}

}  // namespace

std::optional<std::string> pci_device_name(const fs::path& pci_ids, uint32_t vendor, uint32_t device) {
  std::ifstream in(pci_ids, std::ios::binary);
  std::optional<std::string> vendor_name;
  // Vendor lines start at column 0, their devices are indented by one tab and subsystems by two;
  // lines starting with '#' are comments.
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      // A vendor line, or the device classes that follow the vendors.
      if (vendor_name) return std::nullopt;
      auto entry = pci_entry(line);
      if (entry && entry->first == vendor) vendor_name = entry->second;
      continue;
    }
    if (!vendor_name || line.size() < 2 || line[1] == '\t') continue;  // subsystems: two tabs
    auto entry = pci_entry(std::string_view(line).substr(1));
    // The result is the vendor name, a space, then the device name.
    if (entry && entry->first == device) return *vendor_name + " " + entry->second;
  }
  // Also reached when the file cannot be opened.
  return std::nullopt;
}

std::optional<GraphicsAdapter> read_graphics_adapter(const fs::path& drm, const fs::path& pci_ids) {
  std::optional<unsigned long> lowest;
  std::error_code ec;
  // Directory order is not sorted, so the loop keeps the smallest N; connector names like
  // "card0-HDMI-A-1" fail the digits test, and cards without a parsable device/vendor file are
  // skipped.
  for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("card", 0) != 0 || name.size() == 4) continue;
    auto digits = name.substr(4);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!read_number(it->path() / "device" / "vendor", 16)) continue;
    unsigned long n = std::stoul(digits);
    if (!lowest || n < *lowest) lowest = n;
  }
  if (!lowest) return std::nullopt;
  fs::path device = drm / ("card" + std::to_string(*lowest)) / "device";
  GraphicsAdapter adapter;
  adapter.vendor_id = static_cast<uint32_t>(*read_number(device / "vendor", 16));
  auto product = read_number(device / "device", 16);
  if (auto listed = product ? pci_device_name(pci_ids, adapter.vendor_id, static_cast<uint32_t>(*product))
                            : std::nullopt) {
    adapter.name = *listed;
  } else {
    // Fallback from the raw IDs, four hex digits each, with 0 for an unreadable device ID: "PCI
    // 1234:0000".
    char name[32];
    std::snprintf(name, sizeof name, "PCI %04x:%04x", adapter.vendor_id & 0xffffu,
                  static_cast<unsigned>(product.value_or(0) & 0xffffu));
    adapter.name = name;
  }
  // In bytes; 0 when the driver offers no such file.
  adapter.dedicated_memory = read_number(device / "mem_info_vram_total", 10).value_or(0);
  // "device" links to the PCI device's folder: /sys/devices/pci0000:00/0000:00:02.0 for a chip
  // on the host bridge, deeper (pci0000:00/0000:00:01.0/0000:01:00.0/...) behind a port.
  fs::path place = fs::canonical(device, ec);
  // True only for a device at 00:02.0 directly under a root bus folder whose name starts with
  // "pci", so the same address behind a bridge port does not count; a failed canonical gives
  // false.
  adapter.at_processor_graphics_address = !ec && place.filename().string().ends_with(":00:02.0") &&
                                          place.parent_path().filename().string().starts_with("pci");
  return adapter;
}

bool is_intel_integrated(const std::optional<GraphicsAdapter>& adapter) {
  // 1 << 30 is 1,073,741,824 bytes; an adapter with that much of its own memory or more does not
  // count, and a missing memory file reads 0.
  return adapter && adapter->vendor_id == 0x8086 && adapter->at_processor_graphics_address &&
         adapter->dedicated_memory < (uint64_t{1} << 30);
}

const std::optional<GraphicsAdapter>& first_graphics_adapter() {
  // Read on the first call only; later changes under /sys are not seen.
  static const std::optional<GraphicsAdapter> adapter = read_graphics_adapter("/sys/class/drm", kPciIds);
  return adapter;
}

bool has_intel_integrated_graphics() {
  // Worked out on the first call from its own read of the adapter, separate from
  // first_graphics_adapter's.
  static const bool intel = is_intel_integrated(read_graphics_adapter("/sys/class/drm", kPciIds));
  return intel;
}

std::optional<unsigned> count_processor_cores(const fs::path& cpus) {
  std::set<std::string> cores;
  std::error_code ec;
  for (fs::directory_iterator it(cpus, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("cpu", 0) != 0 || name.size() == 3 ||
        name.substr(3).find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // Logical processors of one core share the same list text, so cpu0 and cpu4 both reading "0,4"
    // count once; folders like cpufreq fail the name test above.
    auto list = read_line(it->path() / "topology" / "core_cpus_list");
    if (!list) list = read_line(it->path() / "topology" / "thread_siblings_list");
    if (list && !list->empty()) cores.insert(*list);
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<unsigned>(cores.size());
}

unsigned logical_processor_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // 4 when sysconf fails or reports none.
  return n > 0 ? static_cast<unsigned>(n) : 4;
}

unsigned cut_engine_threads_for(std::optional<unsigned> cores, unsigned logical) {
  // Half the cores, at least 1 and at most 4: 6 cores give 3, 12 give 4, 1 gives 1; with no core
  // count, 8 logical processors give 4.
  unsigned half = cores.value_or(logical) / 2;
  return half == 0 ? 1 : std::min(half, 4u);
}

unsigned cut_engine_threads() {
  return cut_engine_threads_for(count_processor_cores("/sys/devices/system/cpu"), logical_processor_count());
}

std::optional<VcRuntimeVersion> vc_runtime_version() {
  static constexpr std::array<const char*, 2> views{
      "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64",
      "SOFTWARE\\WOW6432Node\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64"};
  for (const char* key : views) {
    using registry::Root;
    // Takes the first view with Installed = 1 and both Major and Minor; a missing build number
    // reads 0.
    if (registry::get_dword(Root::local_machine, key, "Installed") != 1u) continue;
    auto major = registry::get_dword(Root::local_machine, key, "Major");
    auto minor = registry::get_dword(Root::local_machine, key, "Minor");
    if (!major || !minor) continue;
    return VcRuntimeVersion{*major, *minor, registry::get_dword(Root::local_machine, key, "Bld").value_or(0)};
  }
  return std::nullopt;
}

std::optional<std::string> check_vc_runtime_in(const fs::path& system_libraries) {
  const std::string sentence = kVcRuntimeSentence;
  // An old recorded version is reported at once; a recent or unrecorded one still goes on to the
  // library check. Example: 14.38 fails since 38 < 44.
  if (auto v = vc_runtime_version(); v && (v->major < 14 || (v->major == 14 && v->minor < 44))) {
    return sentence + " 14.44 or newer (it has " + std::to_string(v->major) + "." + std::to_string(v->minor) +
           "." + std::to_string(v->build) + ")";
  }
  // The Windows libraries and the system libraries that stand for them here.
  static constexpr std::array<std::pair<const char*, const char*>, 4> libraries{{
      {"MSVCP140.dll", "libstdc++.so.6"},
      {"MSVCP140_1.dll", "libstdc++.so.6"},
      {"VCRUNTIME140.dll", "libgcc_s.so.1"},
      {"VCRUNTIME140_1.dll", "libgcc_s.so.1"},
  }};
  std::string missing;
  for (const auto& [name, file] : libraries) {
    // Loaded libraries stay; these two are in every process already.
    if (dynamic_library::load((system_libraries / file).string())) continue;
    // Missing names are joined with ", " in table order, for example "MSVCP140.dll,
    // VCRUNTIME140.dll".
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) return std::nullopt;
  return sentence + " 14.44 or newer (" + missing + " not found)";
}

std::optional<std::string> check_vc_runtime() {
#if defined(__x86_64__)
  // x86-64 builds look in the multiarch folder; other builds look in /usr/lib.
  return check_vc_runtime_in("/usr/lib/x86_64-linux-gnu");
#else
  return check_vc_runtime_in("/usr/lib");
#endif
}

}  // namespace qvcam::engine

#pragma once
// What the engine asks of the machine: the first graphics adapter, Intel integrated graphics,
// how many threads a processor engine may use, and whether the C++ run-time it needs is there.
// On Linux the adapter comes from /sys/class/drm, the cores from the processor topology, and
// the run-time's libraries are the system's libstdc++ and libgcc_s (the texts keep the Windows
// names).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qvcam::engine {

struct GraphicsAdapter {
  uint32_t vendor_id = 0;
  std::string name;
  uint64_t dedicated_memory = 0;  // bytes, where the driver tells it (amdgpu); else 0
  // At the processor's own graphics address: PCI bus 0, device 2, function 0, straight on the
  // host bridge. Intel builds its integrated graphics there; a card sits behind a PCIe port.
  bool at_processor_graphics_address = false;
};

// The name `pci_ids` (the PCI ID list's format) gives the device: "<vendor> <device>"; nothing
// when the list is unreadable or does not list the device.
std::optional<std::string> pci_device_name(const std::filesystem::path& pci_ids, uint32_t vendor,
                                           uint32_t device);

// The lowest-numbered "cardN" under `drm` with a device/vendor file, named from `pci_ids` when it
// lists the device, else "PCI vvvv:dddd". Any thread.
std::optional<GraphicsAdapter> read_graphics_adapter(const std::filesystem::path& drm,
                                                     const std::filesystem::path& pci_ids);
// Intel's vendor at the processor's graphics address, with less than 1 GiB of its own memory.
// Neither Intel driver (i915, xe) tells a card's memory size, so the address decides for Intel.
bool is_intel_integrated(const std::optional<GraphicsAdapter>& adapter);

// Computed once per process from /sys/class/drm. Any thread.
const std::optional<GraphicsAdapter>& first_graphics_adapter();
bool has_intel_integrated_graphics();

// Distinct core_cpus_list (else thread_siblings_list) texts under `cpus`/cpu*/topology; nothing
// when none is readable.
std::optional<unsigned> count_processor_cores(const std::filesystem::path& cpus);
unsigned logical_processor_count();
// Half the cores (or logical processors), at least 1 and at most 4.
unsigned cut_engine_threads_for(std::optional<unsigned> cores, unsigned logical);
unsigned cut_engine_threads();

struct VcRuntimeVersion {
  uint32_t major = 0, minor = 0, build = 0;
};
inline constexpr const char* kVcRuntimeSentence =
    "this PC needs the Microsoft Visual C++ Redistributable (x64)";

// From the registry stand-in: the 64-bit view's key, then the 32-bit view's.
std::optional<VcRuntimeVersion> vc_runtime_version();
// The run-time problem sentence, or nothing when the run-time is usable. `system_libraries` is
// the only folder the libraries are loaded from.
std::optional<std::string> check_vc_runtime_in(const std::filesystem::path& system_libraries);
std::optional<std::string> check_vc_runtime();

}  // namespace qvcam::engine

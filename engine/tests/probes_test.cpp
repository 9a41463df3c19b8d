/*
 * Checks the engine's hardware probes against files built in temporary folders. It covers the
 * graphics adapter read from a DRM folder and named from a PCI ID list, and whether that adapter
 * counts as Intel integrated graphics, judged by its place on the bus and any memory size. It also
 * covers device names looked up in the list, core counts from CPU topology files, the engine
 * thread count derived from them, and the Visual C++ run-time check read through the platform
 * registry after ProgramData is pointed at a temporary folder. Each test builds its own tree with
 * the write helper.
 */
#include "engine/probes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::engine {
namespace {
namespace fs = std::filesystem;

// Creates missing parent folders first because ofstream does not. The stream is a temporary that
// is closed at the end of the statement, so the file is complete before any probe reads it.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A few entries laid out as the PCI ID list has them: vendors, their devices (one tab), their
// subsystems (two tabs), then the device classes.
constexpr const char* kPciIds =
    "# comment 10de  not an entry\n"
    "\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t2204  Not the NVIDIA device\n"
    "10de  NVIDIA Corporation\n"
    "\t1f06  TU106 [GeForce RTX 2060 SUPER]\n"
    "\t\t2204 0001  A subsystem, not a device\n"
    "\t2204  GA102 [GeForce RTX 3090]\n"
    "8086  Intel Corporation\n"
    "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\r\n"
    "C 03  Display controller\n"
    "\t9999  VGA compatible controller\n";

// An absent folder and a folder with no card entries both give no adapter. Of the three entries
// written later, the result shows that card1 is the one read, not card0-HDMI-A-1 or card10.
TEST(Probes, GraphicsAdapterFromTheDrmFolder) {
  testing::TempFolder drm;
  const fs::path ids = drm.path() / "pci.ids";
  write(ids, kPciIds);
  EXPECT_FALSE(read_graphics_adapter(drm.path() / "absent", ids));
  EXPECT_FALSE(read_graphics_adapter(drm.path(), ids));
  write(drm / "card1/device/vendor", "0x10de\n");
  write(drm / "card1/device/device", "0x2204\n");
  write(drm / "card0-HDMI-A-1/device/vendor", "0x1234\n");
  write(drm / "card10/device/vendor", "0x8086\n");
  auto adapter = read_graphics_adapter(drm.path(), ids);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->vendor_id, 0x10deu);
  // The name is the vendor line plus the device line. The 2204 listed under vendor 1002 and the
  // two-tab subsystem line under 1f06 must not match.
  EXPECT_EQ(adapter->name, "NVIDIA Corporation GA102 [GeForce RTX 3090]");
  EXPECT_FALSE(is_intel_integrated(adapter));
  // Without a list file, the name falls back to the hexadecimal vendor and device ids.
  EXPECT_EQ(read_graphics_adapter(drm.path(), drm.path() / "no-pci.ids")->name, "PCI 10de:2204");

  EXPECT_FALSE(adapter->at_processor_graphics_address);  // plain folders, no PCI device behind
  EXPECT_FALSE(is_intel_integrated(std::nullopt));
}

// A sysfs tree as the kernel lays it out: the PCI device's folder under devices/, and
// class/drm/card0/device linking to it.
struct SysfsTree {
  testing::TempFolder root;
  fs::path drm() const { return root.path() / "class/drm"; }
  // Writes the vendor, a fixed device id and, when given, a memory size into the PCI device's
  // folder. It then links class/drm/card0/device to that folder, so the bus place is visible only
  // by resolving the link.
  void card(const std::string& pci_place, const std::string& vendor,
            std::optional<uint64_t> amd_vram = std::nullopt) {
    const fs::path device = root.path() / "devices" / pci_place;
    write(device / "vendor", vendor + "\n");
    write(device / "device", "0x1234\n");
    if (amd_vram) write(device / "mem_info_vram_total", std::to_string(*amd_vram) + "\n");
    fs::create_directories(drm() / "card0");
    // The link is relative to the card0 folder, e.g. ../../../devices/pci0000:00/0000:00:02.0.
    // Because card0 is always the name, a tree holds one card only: a second call would find the
    // link already there.
    fs::create_symlink(fs::relative(device, drm() / "card0"), drm() / "card0/device");
  }
};

TEST(Probes, IntelIntegratedByTheChipsPlaceOnTheBus) {
  struct Case {
    const char* what;
    std::string place;
    std::string vendor;
    std::optional<uint64_t> amd_vram;
    bool integrated;
  };
  const uint64_t GiB = uint64_t{1} << 30;
  // Only an Intel chip directly under the first host bridge at slot 02.0 with no memory size is
  // expected to be integrated. Another slot, a second domain, a bridge in between or a reported
  // memory size each give false.
  const Case cases[] = {
      // Intel's drivers (i915, xe) write no memory size: the place decides.
      {"Intel chip on the host bridge", "pci0000:00/0000:00:02.0", "0x8086", std::nullopt, true},
      {"Intel card behind a port and its switch",
       "pci0000:00/0000:00:01.0/0000:01:00.0/0000:02:01.0/0000:03:00.0", "0x8086", std::nullopt, false},
      {"Intel card behind a port of the second domain", "pci0001:00/0001:00:02.0/0001:01:00.0", "0x8086",
       std::nullopt, false},
      {"Intel on the host bridge at another slot", "pci0000:00/0000:00:05.0", "0x8086", std::nullopt, false},
      {"Intel chip with 2 GiB of its own", "pci0000:00/0000:00:02.0", "0x8086", 2 * GiB, false},
      {"AMD chip with 512 MiB", "pci0000:00/0000:00:08.1/0000:05:00.0", "0x1002", GiB / 2, false},
      {"NVIDIA card", "pci0000:00/0000:00:01.0/0000:01:00.0", "0x10de", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, since card() always creates the same card0 link.
    SysfsTree tree;
    tree.card(c.place, c.vendor, c.amd_vram);
    // The list path does not exist: these cases test placement only, not naming.
    auto adapter = read_graphics_adapter(tree.drm(), tree.root.path() / "no-pci.ids");
    ASSERT_TRUE(adapter) << c.what;
    EXPECT_EQ(is_intel_integrated(adapter), c.integrated) << c.what;
  }
}

TEST(Probes, DeviceNamesFromThePciIdList) {
  testing::TempFolder folder;
  const fs::path ids = folder.path() / "pci.ids";
  write(ids, kPciIds);
  struct Case {
    uint32_t vendor, device;
    std::optional<std::string> name;
  };
  // A device matches only one tab deep under its own vendor. The 3e92 line ends in CR LF, yet the
  // expected name has no trailing CR. 0001 exists only as a subsystem and 9999 only under a class
  // section, and an unknown vendor gives nothing even though its device number appears elsewhere.
  for (const auto& c : std::vector<Case>{
           {0x10de, 0x1f06, "NVIDIA Corporation TU106 [GeForce RTX 2060 SUPER]"},
           {0x8086, 0x3e92, "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]"},
           {0x1002, 0x2204, "Advanced Micro Devices, Inc. [AMD/ATI] Not the NVIDIA device"},
           {0x10de, 0x0001, std::nullopt},  // a subsystem's id only
           {0x8086, 0x9999, std::nullopt},  // a class entry, not an Intel device
           {0x1234, 0x2204, std::nullopt},
       }) {
    EXPECT_EQ(pci_device_name(ids, c.vendor, c.device), c.name) << std::hex << c.vendor << ":" << c.device;
  }
  EXPECT_FALSE(pci_device_name(folder.path() / "absent", 0x10de, 0x2204));
}

TEST(Probes, CoresAndThreads) {
  testing::TempFolder cpus;
  // An empty folder gives no count rather than zero.
  EXPECT_FALSE(count_processor_cores(cpus.path()));
  // Four logical processors on two cores.
  for (int i = 0; i < 4; ++i) {
    write(cpus / ("cpu" + std::to_string(i)) / "topology/core_cpus_list", i < 2 ? "0,2\n" : "1,3\n");
  }
  write(cpus / "cpufreq/topology/core_cpus_list", "9");
  // Four cpuN folders carry two distinct sibling lists, 0,2 and 1,3, so the count is 2. The list
  // of 9 sits under cpufreq, not a cpuN folder, and does not add a core.
  EXPECT_EQ(count_processor_cores(cpus.path()), 2u);
  struct Case {
    std::optional<unsigned> cores;
    unsigned logical, threads;
  };
  // The expected values follow half the core count, held between 1 and 4: 3 cores give 1 and 32
  // give 4. With no core count, 16 logical processors give 4 and 1 gives 1.
  for (const auto& c : std::vector<Case>{{1, 2, 1},
                                         {2, 4, 1},
                                         {3, 6, 1},
                                         {4, 8, 2},
                                         {6, 12, 3},
                                         {8, 16, 4},
                                         {32, 64, 4},
                                         {std::nullopt, 16, 4},
                                         {std::nullopt, 1, 1}}) {
    EXPECT_EQ(cut_engine_threads_for(c.cores, c.logical), c.threads)
        << c.cores.value_or(0) << " " << c.logical;
  }
}

TEST(Probes, VisualCppRunTimeCheck) {
  testing::TempFolder data;
  setenv("ProgramData", data.path().c_str(), 1);
  const char* key64 = "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
  // Both keys name the x64 run-time; key32 is that key in the 32-bit registry view.
  const char* key32 = "SOFTWARE\\WOW6432Node\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
  using registry::Root;
  // Deleting the key first means a Bld left by an earlier call is gone when bld is empty. Registry
  // results are ignored.
  auto set = [](const char* key, uint32_t installed, uint32_t major, uint32_t minor,
                std::optional<uint32_t> bld) {
    (void)registry::delete_tree(Root::local_machine, key);
    (void)registry::set_dword(Root::local_machine, key, "Installed", installed);
    (void)registry::set_dword(Root::local_machine, key, "Major", major);
    (void)registry::set_dword(Root::local_machine, key, "Minor", minor);
    if (bld) (void)registry::set_dword(Root::local_machine, key, "Bld", *bld);
  };
  const fs::path system = "/usr/lib/x86_64-linux-gnu";
  // Nothing in the registry and the libraries present: no problem.
  EXPECT_FALSE(vc_runtime_version());
  EXPECT_FALSE(check_vc_runtime_in(system));
  // Too old: the libraries are not looked at.
  set(key64, 1, 14, 40, 33810);
  EXPECT_EQ(
      check_vc_runtime_in(data.path()),
      "this PC needs the Microsoft Visual C++ Redistributable (x64) 14.44 or newer (it has 14.40.33810)");
  set(key64, 1, 14, 38, std::nullopt);
  // With no Bld value, the build shows as 0.
  EXPECT_EQ(check_vc_runtime_in(system),
            "this PC needs the Microsoft Visual C++ Redistributable (x64) 14.44 or newer (it has 14.38.0)");
  set(key64, 1, 15, 0, 1);
  // Major 15 counts as newer than 14.44 even though its minor is 0.
  EXPECT_FALSE(check_vc_runtime_in(system));
  // Libraries missing from the system folder (copies elsewhere do not count).
  EXPECT_EQ(check_vc_runtime_in(data.path()),
            "this PC needs the Microsoft Visual C++ Redistributable (x64) 14.44 or newer (MSVCP140.dll, "
            "MSVCP140_1.dll, VCRUNTIME140.dll, VCRUNTIME140_1.dll not found)");
  // The 32-bit view answers when the 64-bit one says not installed.
  set(key64, 0, 14, 44, 1);
  set(key32, 1, 14, 41, 7);
  // Installed 0 in the 64-bit view sends the lookup to the 32-bit view, whose minor 41 comes back
  // although the 64-bit key says 44.
  auto v = vc_runtime_version();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->minor, 41u);
  unsetenv("ProgramData");
}

}  // namespace
}  // namespace qvcam::engine

// A stand-alone install for the crash tests: installs the list in a file over a content folder
// and kills itself with SIGKILL at the chosen step, as a crash or a power cut would stop it.
// Usage: content_install_driver <root> <list file> <base> <ca file> <step> <k>
// Steps: fetching, journal, rename (after the k-th rename into the folder), moving (between the
// two renames of the k-th move into the folder), removal, index.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "content/install.h"
#include "content/records.h"
#include "content/swap.h"
#include "platform/files.h"

using namespace qvcam;
using namespace qvcam::content;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: content_install_driver <root> <list file> <base> <ca file> <step> <k>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::string step = argv[5];
  const int k = std::stoi(argv[6]);
  auto list = files::read_all(argv[2]);
  if (!list) return 3;
  auto manifest = read_manifest(*list);
  if (!manifest) return 4;
  http::Settings settings = http_settings();
  settings.ca_file = argv[4];
  auto service = service_client(argv[3], system_clock(), settings);
  if (!service) return 5;
  std::atomic<int> renames{0}, moves{0};
  auto die = [] { ::kill(::getpid(), SIGKILL); };
  files::ScopedFaults crash([&](files::Op op, const std::filesystem::path& p) -> std::optional<int> {
    const bool in_root = p.parent_path().string().find("/.staging") == std::string::npos;
    if (step == "fetching" && op == files::Op::append && p.extension() == ".part") die();
    // The folder's entries are forced to the disk right after the journal is.
    if (step == "journal" && op == files::Op::flush && p == root) die();
    // A move's second rename is told by its work name.
    const bool moving = p.filename().string().ends_with(".qvmove");
    if (step == "rename" && op == files::Op::rename && in_root && !moving && p.filename() != ".qvindex.json" &&
        p.filename() != ".qvcontent" && renames++ == k)
      die();
    if (step == "moving" && op == files::Op::rename && moving && moves++ == k) die();
    if (step == "removal" && op == files::Op::remove && p.parent_path() != staging_folder(root) && in_root)
      die();
    if (step == "index" && op == files::Op::create && p.filename() == ".qvindex.json.tmp") die();
    return std::nullopt;
  });
  InstallHooks hooks{[] { return false; }, [](const std::filesystem::path&) { return uint64_t{1} << 40; },
                     [](uint64_t, uint64_t) {}};
  auto outcome = install_content(root, *manifest, **service, hooks, [](const Entry&) { return true; });
  std::printf("%s\n", printed(outcome).c_str());
  return 0;
}

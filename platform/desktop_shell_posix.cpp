#include "platform/desktop_shell.h"

#include "platform/process.h"

namespace qvcam {
namespace {

class XdgDesktopShell final : public DesktopShell {
 public:
  Result<void> open_url(const std::string& url) override { return start({url}); }
  // xdg-open cannot select a file; the folder that holds it is the closest it offers.
  Result<void> show_in_folder(const std::filesystem::path& file) override {
    return start({file.parent_path().string()});
  }
  Result<void> open_folder(const std::filesystem::path& folder) override { return start({folder.string()}); }

 private:
  static Result<void> start(const std::vector<std::string>& args) {
    auto started = process::start_detached("xdg-open", args);
    if (!started) return started.error();
    return {};
  }
};

}  // namespace

DesktopShell& system_desktop_shell() {
  static XdgDesktopShell shell;
  return shell;
}

}  // namespace qvcam

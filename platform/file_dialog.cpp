/*
 * Keeps the process-wide dialog in an atomic pointer, so any thread can read it while start-up
 * stores it. A null pointer falls back to a dialog whose every request returns no file and no
 * error.
 */
#include "platform/file_dialog.h"

#include <atomic>

namespace qvcam {
namespace {

class NoDialog final : public FileDialog {
 public:
  Result<std::optional<std::filesystem::path>> open_file(const OpenFileRequest&) override {
    return std::optional<std::filesystem::path>{};
  }
};

NoDialog no_dialog;
std::atomic<FileDialog*> installed{nullptr};

}  // namespace

FileDialog& system_file_dialog() {
  FileDialog* d = installed.load();
  return d ? *d : no_dialog;
}

void install_file_dialog(FileDialog* dialog) { installed.store(dialog); }

}  // namespace qvcam

#include <cstdio>

#include "platform/webview/window_shell.h"

namespace qvcam::webview {
namespace {

class HeadlessShell final : public WindowShell {
 public:
  explicit HeadlessShell(QueueLoop& loop) : loop_(loop) {}
  Result<void> create_window(const WindowSettings&) override { return {}; }
  void show_window(const std::string&) override {}
  void hide_window(const std::string&) override {}
  void set_always_on_top(const std::string&, bool) override {}
  void quit(int code) override {
    code_ = code;
    loop_.quit();
  }
  int code() const { return code_; }

 private:
  QueueLoop& loop_;
  int code_ = 0;
};

}  // namespace

int run_headless(const ShellStart& start) {
  QueueLoop loop;
  HeadlessShell shell(loop);
  loop.post([&] {
    auto started = start(loop, shell);
    if (!started.ok()) {
      std::fprintf(stderr, "%s\n", started.error().text.c_str());
      shell.quit(101);
    }
  });
  loop.run();
  return shell.code();
}

}  // namespace qvcam::webview

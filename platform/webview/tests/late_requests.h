#pragma once
// A window request made from another thread after the shell's loop has ended: it must wait on
// its own thread and never run, whichever shell stands behind the windows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/webview/window_shell.h"

namespace qvcam::webview {

inline void expect_never_run(WindowHost& windows, std::function<void()> request) {
  using namespace std::chrono_literals;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([&windows, request = std::move(request), ran, returned] {
    windows.run_on_ui([&] {
      *ran = true;
      request();
    });
    *returned = true;
  }).detach();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(*ran);
  EXPECT_FALSE(*returned);
}

}  // namespace qvcam::webview

#include "app/setup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "app/cpu_watch.h"
#include "core/library_root.h"
#include "app/write_test.h"
#include "bundles/importer.h"
#include "library/housekeeping.h"
#include "mic/guard.h"
#include "platform/log.h"
#include "core/settings_store.h"
#include "app/machine.h"
#include "core/version.h"
#include "content/download_thread.h"
#include "content/settings.h"
#include "content/startup.h"
#include "engine/engine.h"
#include "platform/environment.h"
#include "frames/camera_demand_watcher.h"
#include "frames/camera_list_check.h"
#include "frames/camera_registration.h"
#include "frames/windows_build.h"
#include "platform/folders.h"
#include "platform/global_keys.h"
#include "platform/process.h"
#include "platform/process_stats.h"
#include "platform/startup_entry.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/unicode_text.h"
#include "app/shell_commands.h"

namespace qvcam::app {

namespace {

// The camera's registration: a teacher-started program on Windows 11 with the camera source in place registers
// when the webcam opens (or after 12 s); every other start registers at once.
void start_registration(const SetupInputs& in) {
  bool deferred =
      !in.background && frames::is_windows11(frames::windows_build()) && frames::mf_source_dll_path();
  auto camera = in.camera;
  if (deferred) {
    camera->registration_pending.exchange(true);
    log_line("app", "camera registration waits for the webcam to open (at most 12 s)");
    in.threads.start("registration fallback",
                     [camera] { frames::camera_registration_fallback(camera, system_clock()); });
  } else {
    in.threads.start("registration at once", [camera] { frames::camera_registration_thread(camera); });
  }
}

// Start with Windows: the sign-in entry follows the teacher's choice in app.json.
void align_start_with_windows(StartupEntry& entry) {
  if (!installed_under_program_files()) return;
  bool wanted = core::get_app_flag("startWithWindows") == core::Json(true);
  bool present = entry.enabled();
  if (wanted == present) return;
  auto done = entry.set_enabled(wanted);
  log_line("app", fmt::format("Start with Windows: {} to match the teacher's choice ({})",
                              wanted ? "entry added" : "entry removed", done ? "done" : "failed"));
}

}  // namespace

SetupThreads system_setup_threads() {
  SetupThreads threads;
  threads.start = [](std::string_view, std::function<void()> work) { spawn_detached(std::move(work)); };
  threads.start_cpu_log = [](double processors, uint32_t own) {
    static const std::atomic<bool> never{false};
    try {
      std::thread([processors, own] {
        set_current_thread_name("cpu-log");
        cpu_watch_thread(system_process_queries(), system_clock(), processors, own,
                         process::processor_cycles_per_second(), never);
      }).detach();
    } catch (const std::system_error&) {
    }
  };
  return threads;
}

bool installed_under_program_files() {
  auto exe = process::executable_path();
  auto program_files = folders::program_files();
  if (!exe || !program_files) return false;
  return path_under_program_files(exe->string(), program_files->string());
}

bool path_under_program_files(std::string_view program, std::string_view program_files) {
  return text::lower(program).starts_with(text::lower(program_files));
}

Result<void> app_setup(const SetupInputs& in, webview::Host& host, ShellWindows& windows) {
  // The log first; without a local data folder nothing is logged for the rest of the run.
  if (auto folder = program_log_folder()) set_log_folder(*folder);
  content::log_test_settings();
  // WebView settings the process entry removed from the environment.
  // The value may be inherited from any parent: it is made valid text on one line.
  if (auto ignored = env::get("QVCAM_WV2_IGNORED"))
    log_line("app", "WebView2 setting from the environment ignored: " +
                        escape_line_breaks(text::encode_utf8(text::decode_utf8(*ignored))));
  // On a thread of its own, the library housekeeping settles the root; writers wait for it meanwhile.
  {
    auto candidates = library::library_candidates(folders::documents(), folders::user_profile());
    auto preferred = library::preferred_library_root(candidates);
    core::prefer_library_root(preferred);
    in.threads.start("library housekeeping", [candidates, preferred] {
      library::library_housekeeping(candidates, preferred, [](const std::filesystem::path& folder) {
        return folder_write_test(folder);
      });
      // Pack updates that the last run's end, a crash or a kill cut short.
      bundles::settle_cut_imports(core::library_root());
    });
  }
  // On a thread of its own, the camera list check, 20 s after start.
  if (in.camera) in.threads.start("camera list check", [] { frames::camera_list_check(system_clock()); });
  // The served code files, before any window can ask for one; then the content download's
  // thread, at once when there is no content folder yet.
  {
    bool no_folder_at_start = content::set_up_content();
    // Before the pages hear "content-ready" and reload, every window's environment names the
    // content origin, so the reload picks it up.
    auto emit = [emit = host.emitter(), &windows = windows.host](const std::string& event, const core::Json& payload) {
      if (event == "content-ready") windows.run_on_ui([&] { windows.refresh_pages(); });
      emit(event, payload);
    };
    content::DownloadThreadStart download{emit, nullptr, no_folder_at_start};
    auto sink = in.sink;
    download.watching = [sink] { return sink && sink->watching(); };
    in.threads.start("content download",
                     [download] { content::content_download_thread(download, system_clock()); });
  }
  // The install folder: the program's own folder.
  auto install_folder = folders::program_folder();
  // The engine folder is stored under the engine lock; without it every cut-out says so.
  if (install_folder) engine::set_engine_folder(engine::engine_state(), *install_folder);
  // Machine notes in the log.
  auto facts = read_machine_facts(in.background, install_folder);
  facts.version = core::kProgramVersion;
  for (const auto& line : machine_note_lines(facts)) log_line("app", line);
  // The camera's registration, at once or when the webcam opens.
  if (in.camera) start_registration(in);
  // Start with Windows as the teacher chose.
  if (auto entry = host.state<StartupEntry>()) align_start_with_windows(*entry);
  // On a thread of its own, the start-up restore of microphones an earlier run left muted.
  in.threads.start("microphone check", [] { mic::mic_restart_notice(); });
  // The main window and the tray, then the hot keys' thread.
  if (auto made = start_windows(windows, in.background); !made.ok()) return made;
  // The "camera-watcher" thread, telling every page when a class app starts or stops reading.
  if (in.sink) {
    auto watcher = frames::start_camera_demand_watcher(in.sink, host.emitter());
    if (!watcher) process::stop(fmt::format("{} (os error {})", watcher.error().text, watcher.error().code));
    watcher->detach();  // ends with the process, never joined
  }
  // The "cpu-log" thread, with Windows' count of logical processors (never below 1).
  in.threads.start_cpu_log(static_cast<double>(process::logical_processors()), process::current_id());
  return {};
}

}  // namespace qvcam::app

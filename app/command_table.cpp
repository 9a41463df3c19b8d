#include "app/command_table.h"

#include <span>

#include "app/backups.h"
#include "app/cpu_watch.h"
#include "app/links.h"
#include "app/look_commands.h"
#include "app/quit_restart.h"
#include "app/settings_commands.h"
#include "app/setup.h"
#include "app/shell_commands.h"
#include "app/shell_windows.h"
#include "engine/commands.h"
#include "content/commands.h"
#include "platform/webview/window_host.h"
#include "bundles/shelf.h"
#include "frames/camera_registration.h"
#include "frames/camera_setup.h"
#include "frames/camera_status.h"
#include "frames/frame_inputs.h"
#include "frames/webcam_controls.h"
#include "frames/webcam_settings.h"
#include "library/arrangements.h"
#include "library/file_commands.h"
#include "library/finisher.h"
#include "library/folder_commands.h"
#include "library/listing.h"
#include "library/look_picture.h"
#include "mic/commands.h"
#include "pages/camera/native/shared_buffers.h"
#include "pages/studio/native/studio_prefs.h"
#include "platform/desktop_shell.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/startup_entry.h"
#include "updater/updater.h"

namespace qvcam::app {

using frames::Camera;
using frames::FrameSink;
using webview::arg;
using webview::bounded;
using webview::body;
using webview::maybe_body;
using webview::command;
using webview::header;
using webview::JsonArray;
using webview::JsonObject;
using webview::opt;
using webview::raw_command;
using webview::Runs;
using webview::state;
using webview::window;

// One row per command: name, where it runs, handler, and where each handler parameter comes
// from (arg/opt: JSON argument by key; state<T>(): managed object; body()/header(): raw-body
// commands; emitter(): events to the pages). Each subsystem's rows join as its handlers land.
// Handlers that wait on scripts, devices or the camera thread run on the blocking pool.
std::vector<webview::Command> command_table() {
  std::vector<webview::Command> table{
      // shell
      // Every body is bounded before it is read (rows without a bound of their own take the
      // default, room for names, paths, flags and a page's error report). The settings rows take
      // maps: room for the largest map written as settings.json writes it (the page's JSON escapes
      // alike) and the largest looks, twice over.
      command("log_event", Runs::inline_work, log_event, arg<std::string>("text")),
      command("report_page_stats", Runs::inline_work, report_page_stats, arg<std::string>("stats")),
      command("open_log_folder", Runs::inline_work, [] { return open_log_folder(system_desktop_shell()); }),
      command("get_start_with_windows", Runs::inline_work, get_start_with_windows),
      command("set_start_with_windows", Runs::sync,
              [](bool on, StartupEntry& entry) {
                return set_start_with_windows(on, installed_under_program_files(), entry);
              },
              arg<bool>("on"), state<StartupEntry>()),
      command("settings_load", Runs::sync, settings_load),
      // A `values` that is no object, or `looks` that is no array, is refused before any file is
      // read or written: stored, it would read back as {} and push the last good map out of .bak.
      bounded(command("settings_save", Runs::sync,
                      [](const JsonObject& values) { return settings_save(values.value); }, arg<JsonObject>("values")),
              2 * kMaxSettingsBytes + 64),
      // Async: the end waits for it on the loop's thread.
      command("pages_handed_over", Runs::async, pages_handed_over),
      bounded(command("settings_move_in", Runs::sync,
                      [](const JsonObject& values, const JsonArray& looks) {
                        return settings_move_in(values.value, looks.value);
                      },
                      arg<JsonObject>("values"), arg<JsonArray>("looks")),
              2 * kMaxSettingsBytes + 2 * kMaxLooksBytes + 64),
      // saved looks: a missing or non-object argument reaches the handler as null for its own texts
      command("looks_list", Runs::sync, looks_list),
      bounded(command("looks_put", Runs::sync,
                      [](const std::optional<Json>& look) { return looks_put(look.value_or(Json(nullptr))); },
                      opt<Json>("look")),
              2 * kMaxLookBytes + 64),
      command("looks_delete", Runs::sync,
              [](const std::optional<Json>& id) { return looks_delete(id.value_or(Json(nullptr))); },
              opt<Json>("id")),
      command("settings_backup", Runs::sync, [] { return settings_backup(system_clock(), system_desktop_shell()); }),
      bounded(command("settings_restore", Runs::sync,
                      [](const Json& backup) { return settings_restore(backup, system_clock()); }, arg<Json>("backup")),
              2 * kMaxSettingsBytes + 2 * kMaxLooksBytes + 64),
      command("open_link", Runs::sync,
              [](const std::string& url) { return open_link(url, system_desktop_shell()); }, arg<std::string>("url")),
      command("power_throttle", Runs::blocking,
              [] { return power_throttle(system_process_queries(), process::current_id()); }),
      command("studio_prefs_load", Runs::sync, studio::studio_prefs_load),
      command("studio_pref_set", Runs::sync, studio::studio_pref_set, arg<std::string>("key"),
              arg<std::string>("value")),
      command("spike_report", Runs::sync,
              [](const std::string& report, FrameSink& sink, ShellWindows& windows) {
                return spike_report(windows.host, report, {sink.published(), sink.unpublished(), sink.refused()});
              },
              arg<std::string>("report"), state<FrameSink>(), state<ShellWindows>()),

      // content service: all three on the blocking pool (a 4 MiB list check must not stall the loop)
      command("content_get", Runs::blocking,
              [](const std::optional<std::string>& folder, FrameSink& sink, const webview::Emit& emit) {
                return content::content_get(folder, [&sink] { return sink.watching(); }, emit);
              },
              opt<std::string>("folder"), state<FrameSink>(), webview::emitter()),
      command("content_repair", Runs::blocking,
              [](FrameSink& sink, const webview::Emit& emit) {
                return content::content_repair([&sink] { return sink.watching(); }, emit);
              },
              state<FrameSink>(), webview::emitter()),
      command("content_folders", Runs::blocking, [] { return content::content_folders(); }),

      // frame path and camera
      command("get_status", Runs::inline_work, frames::get_status, state<Camera>()),
      command("turn_on", Runs::blocking, frames::turn_on, state<Camera>()),
      command("webcam_ready", Runs::blocking, frames::webcam_ready, state<Camera>()),
      command("set_up", Runs::blocking, [](Camera& cam) { return frames::set_up(cam, folders::program_folder()); },
              state<Camera>()),
      command("camera_demand", Runs::inline_work, frames::camera_demand, state<FrameSink>()),
      command("frame_ready", Runs::async,
              [](uint64_t slot, FrameSink& sink) { return frames::frame_ready(sink, frames::frame_buffer(), slot); },
              arg<uint64_t>("slot"), state<FrameSink>()),
      bounded(raw_command("push_frame_ipc", Runs::sync,
                          [](const std::string& bytes, FrameSink& sink) {
                            return frames::push_frame_ipc(sink, std::as_bytes(std::span(bytes.data(), bytes.size())));
                          },
                          body(), state<FrameSink>()),
              frames::kFrameBytes),
      command("request_frame_buffer", Runs::async,
              [](webview::Host& h) {
                return camera_page::request_frame_buffer_on(h.main_loop(), camera_page::loopback_web_view());
              },
              webview::host()),
      // background-cut engine: model runs wait on the blocking pool
      command("cutout_buffer", Runs::sync, [] { return engine::cutout_buffer(camera_page::loopback_web_view()); }),
      command("cutout_run", Runs::blocking, engine::cutout_run, arg<webview::Json>("picture"),
              arg<webview::Json>("model"), arg<webview::Json>("device")),
      command("cutout_bench", Runs::blocking, engine::cutout_bench),
      command("cutout_alt_size", Runs::inline_work, [] { return webview::Json(nullptr); }),
      command("webcam_steady", Runs::blocking, frames::webcam_steady, arg<std::string>("label"),
              arg<std::string>("action"), opt<int32_t>("wb"), opt<int32_t>("exposure")),
      command("webcam_refocus", Runs::blocking,
              [](const std::string& label) { return frames::refocus_webcam(label, system_clock()); },
              arg<std::string>("label")),
      command("webcam_keep30", Runs::blocking, frames::keep_thirty, arg<std::string>("label"), arg<bool>("keep")),
      // The dialog is owned by the window that asked for it, so it stays in front of that window.
      command("webcam_settings_open", Runs::blocking,
              [](const std::string& label, const std::string& caller, ShellWindows& windows) {
                return frames::webcam_settings_open(label, owner_window_handle(windows.host, caller));
              },
              arg<std::string>("label"), window(), state<ShellWindows>()),

      // picture library: anything that can wait (the root's settle, retries, the bin, the dialog)
      // runs on the blocking pool, never on the windows' event loop
      command("library_list", Runs::blocking,
              [] { return library::library_list_answer([] { return bundles::packs_json(bundles::list_packs()); }); }),
      bounded(raw_command("library_save", Runs::blocking,
                          [](library::RawBody bytes, const library::Header& folder, const library::Header& name,
                             const library::Header& since) {
                            return library::library_save(folder, name, bytes, system_clock(), since);
                          },
                          maybe_body(), header("x-folder"), header("x-name"), header("x-since")),
              library::kMaxPictureBytes),
      bounded(raw_command("library_overwrite", Runs::blocking,
                          [](library::RawBody bytes, const library::Header& rel, const library::Header& since) {
                            return library::library_overwrite(rel, bytes, system_clock(), since);
                          },
                          maybe_body(), header("x-path"), header("x-since")),
              library::kMaxPictureBytes),
      bounded(raw_command("library_save_filter", Runs::blocking,
                          [](library::RawBody bytes, const library::Header& rel, const library::Header& folder,
                             const library::Header& name, const library::Header& parts, const library::Header& since) {
                            return library::library_save_filter(rel, folder, name, parts, bytes, system_clock(), since);
                          },
                          maybe_body(), header("x-path"), header("x-folder"), header("x-name"), header("x-parts"),
                          header("x-since")),
              library::kMaxFilterBytes),
      command("library_new_file", Runs::blocking,
              [](const std::string& folder, const std::string& name) { return library::new_recording_file(folder, name); },
              arg<std::string>("folder"), arg<std::string>("name")),
      bounded(raw_command("library_append", Runs::blocking,
                          [](library::RawBody bytes, const library::Header& rel) {
                            return library::library_append(rel, bytes);
                          },
                          maybe_body(), header("x-path")),
              library::kMaxRecordingPieceBytes),
      command("library_mkdir", Runs::blocking, [](const std::string& folder) { return library::library_mkdir(folder); },
              arg<std::string>("folder")),
      command("library_rename", Runs::blocking,
              [](const std::string& from, const std::string& name) { return library::library_rename(from, name); },
              arg<std::string>("from"), arg<std::string>("name")),
      // `since`: the library's mark at the click that chose the picture; `folder_since`: at the
      // click that picked the folder.
      command("library_move", Runs::blocking,
              [](const std::string& from, const std::string& folder, const std::optional<library::Mark>& since,
                 const std::optional<library::Mark>& folder_since) {
                return library::library_move(from, folder, system_clock(), since, folder_since);
              },
              arg<std::string>("from"), arg<std::string>("folder"), opt<library::Mark>("since"),
              opt<library::Mark>("folder_since")),
      command("library_delete", Runs::blocking,
              [](const std::string& p) {
                return library::library_delete(p, system_recycle_bin(), system_clock(), bundles::remove_pack_own_files);
              },
              arg<std::string>("path")),
      command("library_open", Runs::sync,
              [](const std::optional<std::string>& p) { return library::library_open(p); }, opt<std::string>("path")),
      // The mark that the saves of work begun now send back as "x-since".
      command("library_mark", Runs::sync, [] { return library::arrangements().mark(); }),
      command("library_finish_recording", Runs::blocking,
              [](const std::string& p) { return library::library_finish_recording(p); }, arg<std::string>("path")),
      command("pick_look_picture", Runs::blocking,
              [](const std::string& caller) -> Result<webview::RawBytes> {
                auto bytes = library::pick_look_picture(caller);
                if (!bytes) return bytes.error();
                return webview::RawBytes{std::move(*bytes)};
              },
              window()),

      // microphones: the work waits on the sound server, so it runs on the blocking pool
      command("mic_state", Runs::blocking, mic::mic_state_command),
      command("mic_set", Runs::blocking,
              [](bool mute, const std::string& why, webview::Host& h) {
                return mic::mic_set_command(mute, why, [&h](const nlohmann::ordered_json& s) {
                  h.emit_to("main", mic::kMicChanged, s);
                });
              },
              arg<bool>("mute"), arg<std::string>("why"), webview::host()),
      command("mic_unmute_others", Runs::blocking,
              [](webview::Host& h) {
                return mic::mic_unmute_others_command(
                    [&h](const nlohmann::ordered_json& s) { h.emit_to("main", mic::kMicChanged, s); });
              },
              webview::host()),

      // picture packs and bundles: a 400 MiB import or download never holds the windows' event loop;
      // a pack file is as large as the largest the shelf downloads
      bounded(raw_command("pack_import", Runs::blocking, bundles::pack_import, body()), bundles::kMaxBundleBytes),
      command("bundle_shelf", Runs::blocking, bundles::bundle_shelf),
      command("bundle_add", Runs::blocking, bundles::bundle_add, arg<std::string>("id"), webview::emitter()),

      // updater: the check, the download and the install wait on the service, so the blocking pool
      command("update_check", Runs::blocking,
              [](updater::Pending& p, updater::Framework& f, webview::Host& h) {
                return updater::update_check(p, updater::host_app(f, h));
              },
              state<updater::Pending>(), state<updater::Framework>(), webview::host()),
      command("update_download", Runs::blocking,
              [](updater::Pending& p, FrameSink& sink, updater::Framework& f, webview::Host& h) {
                return updater::update_download(p, sink, updater::host_app(f, h));
              },
              state<updater::Pending>(), state<FrameSink>(), state<updater::Framework>(), webview::host()),
      command("update_install", Runs::blocking,
              [](updater::Pending& p, FrameSink& sink, updater::Framework& f, webview::Host& h) {
                return updater::update_install(p, sink, updater::host_app(f, h));
              },
              state<updater::Pending>(), state<FrameSink>(), state<updater::Framework>(), webview::host()),

      // windows, tray, quit and restart
      command("bar_toggle", Runs::sync, bar_toggle_command, state<ShellWindows>(), arg<std::string>("why")),
      // The height is read before the windows so that a malformed one is refused on its own.
      command("bar_fit", Runs::sync, bar_fit_command, arg<uint32_t>("height"), state<ShellWindows>()),
      command("studio_open", Runs::sync, studio_open, state<ShellWindows>()),
      command("timer_open", Runs::sync, timer_open, state<ShellWindows>()),
      command("generator_open", Runs::sync, generator_open, state<ShellWindows>()),
      command("tray_state", Runs::sync, tray_state_command, state<ShellWindows>(), arg<bool>("frozen"),
              arg<bool>("muted")),
      command("show_main_window", Runs::sync, show_main_window_command, state<ShellWindows>()),
      command("set_keep_on_top", Runs::sync, set_keep_on_top_command, state<ShellWindows>(), window(),
              arg<bool>("on")),
      command("quit_app", Runs::inline_work, quit_app_command, state<ShellWindows>()),
      command("restart_app", Runs::sync, restart_app_command, state<ShellWindows>()),
  };
  // Where the desktop has no tray host (a bare X server in tests), the tray menu is reached
  // through this command instead, when the environment asks for it.
  if (env::get("QVCAM_TEST_TRAY_MENU") == "1")
    table.push_back(
        command("tray_menu_pick", Runs::sync, tray_menu_pick, state<ShellWindows>(), arg<std::string>("item")));
  return table;
}

}  // namespace qvcam::app

// The window shell on Qt Widgets and Qt WebEngine. Qt stays in this file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QWindow>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/file_dialog.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/webview/browser_switches.h"
#include "platform/webview/downloads.h"
#include "platform/webview/single_instance.h"
#include "platform/webview/window_shell.h"
#include "platform/webview/window_state.h"

namespace qvcam::webview {
namespace {

// Posts to the Qt event loop (the main thread).
class QtLoop final : public MainLoop {
 public:
  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(
        qApp, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
  }
};

// Whether `url` is a page of `own_origin` (a blob of it included). The origin is written as
// "http://localhost:<port>".
bool of_own_origin(const QUrl& url, const std::string& own_origin) {
  QString text = url.toString(QUrl::FullyEncoded);
  if (url.scheme() == QLatin1String("blob")) text = url.path(QUrl::FullyEncoded);
  return grants_media_permission(text.toStdString(), own_origin);
}

// Grants camera and microphone to our own pages only; every other request is refused. The
// window's environment, and with it the invoke key, goes to our own pages only: a window that
// holds the key never leaves them.
class Page final : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, QObject* parent, std::string own_origin, bool holds_key)
      : QWebEnginePage(profile, parent), own_origin_(std::move(own_origin)), holds_key_(holds_key) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, Feature feature) {
              bool media = feature == MediaAudioCapture || feature == MediaVideoCapture ||
                           feature == MediaAudioVideoCapture;
              bool ours = grants_media_permission(origin.toString().toStdString(), own_origin_);
              setFeaturePermission(origin, feature,
                                   media && ours ? PermissionGrantedByUser : PermissionDeniedByUser);
            });
    // The engine drops a page's scripts in its renderer once a frame of the page moves to a process
    // of its own (the drawing page): a reload would then find no environment. Each load hands them
    // over again, before the renderer makes the new document.
    connect(this, &QWebEnginePage::loadStarted, this, [this] { install_env_script(); });
  }

  // Whether the page shows one of our own pages now.
  bool shows_own_page() const { return grants_media_permission(url().toString().toStdString(), own_origin_); }

  // The environment runs before the page's own scripts on every load of one of our pages; a new
  // one replaces the old for the next load. The web view matches the address before it runs the
  // script, and the script itself checks the document's origin once more: any other site's
  // document never sees it.
  void set_env_script(const std::string& script) {
    env_script_ = script;
    install_env_script();
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (!holds_key_ || !is_main_frame || of_own_origin(url, own_origin_)) return true;
    log_line("app", "a window of ours stays on its page: it was sent to another site");
    return false;
  }

 private:
  void install_env_script() {
    auto& scripts = this->scripts();
    for (const auto& old : scripts.find(QStringLiteral("qvcam-env"))) scripts.remove(old);
    const std::string& script = env_script_;
    if (script.empty()) return;
    const std::string origin = nlohmann::json(own_origin_).dump();
    QWebEngineScript env;
    env.setName(QStringLiteral("qvcam-env"));
    env.setSourceCode(QString::fromStdString("// ==UserScript==\n// @include " + own_origin_ +
                                             "/*\n// ==/UserScript==\nif (window.location.origin === " + origin +
                                             ") {\n" + script + "\n}\n"));
    env.setInjectionPoint(QWebEngineScript::DocumentCreation);
    env.setWorldId(QWebEngineScript::MainWorld);
    env.setRunsOnSubFrames(false);
    scripts.insert(env);
  }

  std::string own_origin_;
  bool holds_key_;
  std::string env_script_;
};

// The one profile of every window. On disk under `folder`, so that what the pages keep in the
// browser (local storage, IndexedDB) is there again at the next start; Qt's default profile
// keeps nothing. The HTTP cache stays in memory, as before: the pages of an updated program are
// never taken from an older run's cache.
QWebEngineProfile* pages_profile(const std::string& folder) {
  if (folder.empty()) {
    std::fprintf(stderr, "no data folder: what the pages keep in the browser lasts for this run only\n");
    return new QWebEngineProfile(qApp);
  }
  auto* profile = new QWebEngineProfile(QStringLiteral("pages"), qApp);
  profile->setPersistentStoragePath(QString::fromStdString(folder));
  profile->setCachePath(QString::fromStdString((std::filesystem::path(folder) / "Cache").string()));
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  return profile;
}

// Saves what our own pages hand over as a download ("Export", "Download") in `folder`, under a
// name no file there has yet, as a browser does. Qt cancels every download that is not accepted
// here: those of anything but our pages, and all of them without a folder.
void save_downloads(QWebEngineProfile& profile, const std::string& folder) {
  auto save = [folder](QWebEngineDownloadRequest* d) {
    auto* page = dynamic_cast<Page*>(d->page());
    if (folder.empty() || !page || !page->shows_own_page()) return;
    auto file = reserve_download_file(folder, d->suggestedFileName().toStdString());
    if (!file) {
      log_line("app", "a download could not be saved: " + file.error().text);
      return;
    }
    d->setDownloadDirectory(QString::fromStdString(file->parent_path().string()));
    d->setDownloadFileName(QString::fromStdString(file->filename().string()));
    auto ended = [d, file = *file](QWebEngineDownloadRequest::DownloadState state) {
      if (state != QWebEngineDownloadRequest::DownloadCancelled &&
          state != QWebEngineDownloadRequest::DownloadInterrupted)
        return;
      log_line("app", "a download was not saved: " + d->interruptReasonString().toStdString());
      release_download_file(file);
    };
    QObject::connect(d, &QWebEngineDownloadRequest::stateChanged, d, ended);
    d->accept();
  };
  QObject::connect(&profile, &QWebEngineProfile::downloadRequested, &profile, save);
}

// Runs the browser's and the loop's own tasks on this thread until `done` or `limit_ms` pass.
// For the waits of the end: the loop has ended, and what they wait for needs those tasks.
bool run_tasks_until(const std::function<bool()>& done, qint64 limit_ms) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < limit_ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(10);
  }
  return done();
}

// The browser writes what the pages put in local storage seconds after they put it, in
// batches; a batch still waiting when the process ends is lost. The browser writes what is
// pending and closes the storage's database when the profile goes, and keeps it open for as long
// as the profile lives, pages or none: at the end every window goes (first out of sight), then
// the profile, and the end waits, briefly, until the database is closed. The loop has ended, so
// the browser's own tasks on this thread run here while we wait: the pages' going and the write
// need them, and on a busy machine they take a while. Before any of it the pages hand over what
// they still hold: a change made a moment before the end reaches the program only then.
// The end's limits: how long her pages get to hand over, then how long the storage gets to close.
constexpr qint64 kHandOverWaitMs = 30'000;
constexpr qint64 kStorageWaitMs = 10'000;

void close_pages_keeping_storage(QWebEngineProfile* profile, const std::string& folder,
                                 const std::function<std::function<bool()>()>& pages_closing) {
  // Out of sight at once: the teacher sees the program end while her pages finish.
  std::vector<QWidget*> views;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QWebEngineView*>(w)) views.push_back(w);
  for (auto* w : views) w->hide();
  if (pages_closing) {
    auto handed_over = pages_closing();
    // A page still starting its cut-out on a busy machine drawing in software does not hear the
    // event for up to 25 s (seen at a load of 16 on 8 cores); settled, it answers within 3 s.
    if (handed_over && !run_tasks_until(handed_over, kHandOverWaitMs))
      log_line("app", "closing: the pages did not hand over their last changes within 30 s");
  }
  for (auto* w : views) delete w;
  // Every page of the profile went with its window, so it goes now, not at the process's end.
  delete profile;
  if (folder.empty()) return;
  // The database holds a lock on this file while it is open, of one kind or the other.
  const auto lock = std::filesystem::path(folder) / "Local Storage" / "leveldb" / "LOCK";
  if (!run_tasks_until([&lock] { return !files::locked_elsewhere(lock); }, kStorageWaitMs))
    log_line("app", "closing: the pages' local storage was still open");
}

// Adds the program's header to every request a web view sends to its loopback server, on any
// of its names ("localhost" and "<name>.localhost" at its port): the server answers the schemes
// to no one without it. Set on the pages of the windows that send it only; the profile's
// interceptor would hand it to every window's page. Qt main thread.
class LoopbackKey final : public QWebEngineUrlRequestInterceptor {
 public:
  explicit LoopbackKey(const ShellHooks& hooks) : hooks_(hooks) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const auto& header = hooks_.loopback_header;
    if (!header || header->port <= 0) return;
    const QUrl url = info.requestUrl();
    if (url.scheme() != QLatin1String("http") || url.port() != header->port) return;
    const QString host = url.host().toLower();
    if (host != QLatin1String("localhost") && !host.endsWith(QLatin1String(".localhost"))) return;
    info.setHttpHeader(QByteArray::fromStdString(header->name), QByteArray::fromStdString(header->value));
  }

 private:
  const ShellHooks& hooks_;
};

// A size or place the program sets is a plain window's: a maximised or full-screen window would
// keep that state over the new rectangle, shown maximised yet no longer filling its screen. Leaves
// the window hidden or shown as it is.
void leave_maximised(QWidget& w) {
  const auto state = w.windowState();
  if (state & (Qt::WindowMaximized | Qt::WindowFullScreen))
    w.setWindowState(state & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
}

// The screens' work areas in Qt's logical pixels, the unit the window-state book keeps.
std::vector<WorkArea> logical_work_areas() {
  std::vector<WorkArea> areas;
  for (const QScreen* screen : QGuiApplication::screens()) {
    QRect a = screen->availableGeometry();
    areas.push_back(WorkArea{a.x(), a.y(), static_cast<uint32_t>(std::max(0, a.width())),
                             static_cast<uint32_t>(std::max(0, a.height()))});
  }
  return areas;
}

// Remembers each window's size and position in the window-state book, written a moment after
// the teacher stops moving or resizing.
class WindowStateStore final : public QObject {
 public:
  explicit WindowStateStore(const std::string& file) : book_(file) {
    timer_.setSingleShot(true);
    timer_.setInterval(500);
    QObject::connect(&timer_, &QTimer::timeout, [this] { save(); });
  }

  // Puts back the remembered size and position (false when there is none, or when its place lies
  // on no screen's work area now: the window keeps the place it was given), then remembers the
  // window's changes from here on: the placing before it must not overwrite what was saved.
  bool restore(const std::string& label, QWidget* w) {
    if (!labels_.count(w)) {
      labels_[w] = label;
      w->installEventFilter(this);
      // A closed window is destroyed; a window made again later may reuse its address.
      QObject::connect(w, &QObject::destroyed, this, [this, w] { labels_.erase(w); });
    }
    const int64_t frame = w->windowFlags().testFlag(Qt::FramelessWindowHint) ? 0 : kFrameAtFullSize;
    auto remembered = book_.remembered_on(label, logical_work_areas(), frame);
    if (!remembered) return false;
    w->resize(remembered->width, remembered->height);
    w->move(remembered->x, remembered->y);
    return true;
  }

  void save() { (void)book_.save(); }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    const auto type = event->type();
    if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::WindowStateChange) {
      auto* w = static_cast<QWidget*>(object);
      auto it = labels_.find(w);
      if (it != labels_.end() && w->isVisible()) {
        if (auto g = normal_geometry(*w)) {
          book_.remember(it->second, *g);
          timer_.start();
        }
      }
    }
    return false;
  }

 private:
  // The outer place and inner size the window has, or goes back to when it is maximised or full
  // screen: the maximised rectangle kept would bring it back larger than a smaller screen, and
  // "Restore down" could never shrink it. None while the window has never been shown at its own
  // size.
  static std::optional<WindowGeometry> normal_geometry(const QWidget& w) {
    if (!(w.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
      QPoint p = w.pos();
      return WindowGeometry{p.x(), p.y(), w.width(), w.height()};
    }
    QRect normal = w.normalGeometry();
    if (!normal.isValid() || normal.isEmpty()) return std::nullopt;
    // normalGeometry() is the inside; the frame's offset is the one the window has now.
    QPoint frame = w.geometry().topLeft() - w.pos();
    return WindowGeometry{normal.x() - frame.x(), normal.y() - frame.y(), normal.width(), normal.height()};
  }

  WindowStateBook book_;
  std::map<QObject*, std::string> labels_;
  QTimer timer_;
};

// Moves frameless windows by their pages' drag regions (CSS `app-region: drag`), which the web
// view ignores: a left press asks the page whether the point lies in such a region, and while
// the button stays down the window follows the pointer. Buttons, links and fields, and parts
// marked `no-drag`, never drag. Qt main thread.
class FramelessMover final : public QObject {
 public:
  FramelessMover() { qApp->installEventFilter(this); }

  void watch(QWebEngineView* view) {
    views_.insert(view);
    QObject::connect(view, &QObject::destroyed, this, [this, view] {
      views_.erase(view);
      if (drag_.view == view) drag_ = {};
    });
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
      return false;
    // A window sees each mouse event once, before its widgets do.
    auto* window = qobject_cast<QWindow*>(object);
    if (!window) return false;
    auto* m = static_cast<QMouseEvent*>(event);
    QPoint cursor = m->globalPosition().toPoint();
    if (type == QEvent::MouseButtonPress && m->button() == Qt::LeftButton) {
      if (auto* view = watched(window)) ask(view, cursor);
    } else if (drag_.view && drag_.view->windowHandle() == window) {
      if (type == QEvent::MouseMove || m->button() == Qt::LeftButton) drag_.view->move(drag_.origin + cursor - drag_.cursor);
      if (type == QEvent::MouseButtonRelease && m->button() == Qt::LeftButton) drag_ = {};
    }
    return false;
  }

 private:
  struct Drag {
    QPointer<QWebEngineView> view;
    QPoint cursor;  // where the press was, on the screen
    QPoint origin;  // the window's place then
  };

  QWebEngineView* watched(QWindow* window) const {
    for (auto* view : views_)
      if (view->windowHandle() == window) return view;
    return nullptr;
  }

  void ask(QWebEngineView* view, QPoint cursor) {
    QPoint at = view->mapFromGlobal(cursor);
    auto press = ++presses_;
    QPointer<QWebEngineView> guard(view);
    QPoint origin = view->pos();
    static const char* kRegionScript = R"js((() => {
      for (let e = document.elementFromPoint(%1, %2); e; e = e.parentElement) {
        if (e.matches("button, a, input, select, textarea, [contenteditable]")) return false;
        const style = getComputedStyle(e);
        const region = style.getPropertyValue("app-region") || style.getPropertyValue("-webkit-app-region");
        if (region === "drag") return true;
        if (region === "no-drag") return false;
      }
      return false;
    })())js";
    view->page()->runJavaScript(QString::fromLatin1(kRegionScript).arg(at.x()).arg(at.y()),
                                QWebEngineScript::ApplicationWorld, [this, guard, press, cursor, origin](const QVariant& v) {
                                  // A press let go before the page answered was a click.
                                  if (!guard || press != presses_ || !v.toBool()) return;
                                  if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) return;
                                  drag_ = {guard, cursor, origin};
                                });
  }

  std::set<QWebEngineView*> views_;
  uint64_t presses_ = 0;
  Drag drag_;
};

QIcon to_qicon(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < size_t{icon.width} * icon.height * 4)
    return {};
  QImage image(icon.rgba.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
               static_cast<qsizetype>(icon.width) * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(image.copy()));
}

int32_t to_i32(double v) {
  return static_cast<int32_t>(std::clamp(std::floor(v), -2147483648.0, 2147483647.0));
}
uint32_t to_u32(double v) { return static_cast<uint32_t>(std::clamp(std::floor(v), 0.0, 4294967295.0)); }

Monitor monitor_of(const QScreen& screen) {
  double dpr = screen.devicePixelRatio();
  QRect a = screen.availableGeometry();
  return Monitor{
      WorkArea{to_i32(a.x() * dpr), to_i32(a.y() * dpr), to_u32(a.width() * dpr), to_u32(a.height() * dpr)},
      dpr};
}

// The windows and the tray on Qt, answering the program's window requests on the Qt main
// thread. Sizes and places are physical pixels: Qt's logical ones times the window's pixel ratio.
class QtWindows final : public QObject, public WindowHost {
 public:
  QtWindows(WindowStateStore& state, ShellHooks& hooks, std::set<std::string> restored_by_program,
            QWebEngineProfile& profile, std::string storage_folder)
      : state_(state), hooks_(hooks), restored_by_program_(std::move(restored_by_program)), profile_(&profile),
        storage_folder_(std::move(storage_folder)), loopback_key_(hooks) {}

  // At the loop's end, or before an installer ends the process: once, the first time. A caller on
  // another thread returns only when the pages are closed, also when a close that began before its
  // call (the quit's) is still waiting for the storage: its request then ran inside that wait.
  // The end has begun: the pages are closing or closed. Qt main thread.
  bool ending() const { return profile_ == nullptr; }

  void close_pages() override {
    pages_closing_ = true;
    run_on_ui([this] {
      if (auto* profile = std::exchange(profile_, nullptr)) {
        close_pages_keeping_storage(profile, storage_folder_, hooks_.pages_closing);
        pages_closed_.set_value();
      }
    });
    if (QThread::currentThread() != qApp->thread()) closed_.wait();
  }

  void run_on_ui(const std::function<void()>& work) override {
    if (QThread::currentThread() == qApp->thread()) return work();
    QMetaObject::invokeMethod(
        qApp, [&work] { work(); }, Qt::BlockingQueuedConnection);
  }

  bool has_window(const std::string& label) override { return view(label) != nullptr; }
  // The window's widget, or null. Qt main thread.
  QWidget* widget(const std::string& label) { return view(label); }

  Result<void> create_window(const WindowOptions& o) override {
    if (has_window(o.label)) return Error{"a window labelled `" + o.label + "` already exists"};
    if (ending()) return Error{"the program is closing: no new window"};
    WindowPage where = hooks_.page ? hooks_.page(o) : WindowPage{};
    auto* view = new QWebEngineView();
    QUrl url(QString::fromStdString(where.url));
    std::string origin =
        url.scheme().toStdString() + "://" + url.host().toStdString() + ":" + std::to_string(url.port());
    auto* page = new Page(profile_, view, origin, where.sends_loopback_header);
    if (where.sends_loopback_header) page->setUrlRequestInterceptor(&loopback_key_);
    page->set_env_script(where.env_script);
    // The program alone makes its windows: a page's request for one (a link opened apart,
    // window.open) makes none and goes to the program. A script opens nothing by itself, so no
    // window is begun in the page's process only to be dropped.
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    connect(page, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
      if (hooks_.handlers.new_window_requested)
        hooks_.handlers.new_window_requested(request.requestedUrl().toString(QUrl::FullyEncoded).toStdString());
    });
    view->setPage(page);

    Qt::WindowFlags flags = Qt::Window;
    if (!o.decorations) flags |= Qt::FramelessWindowHint;
    if (o.skip_taskbar) flags |= Qt::Tool;
    if (o.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (!o.focusable) flags |= Qt::WindowDoesNotAcceptFocus;
    if (!o.minimizable || !o.maximizable) {
      flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
      if (o.minimizable) flags |= Qt::WindowMinimizeButtonHint;
      if (o.maximizable) flags |= Qt::WindowMaximizeButtonHint;
    }
    view->setWindowFlags(flags);
    if (!o.focusable) view->setFocusPolicy(Qt::NoFocus);
    if (!o.focused) view->setAttribute(Qt::WA_ShowWithoutActivating);
    // A closed window is gone; the main window's close is refused by the program's handler.
    view->setAttribute(Qt::WA_DeleteOnClose);
    if (hooks_.icon) view->setWindowIcon(to_qicon(*hooks_.icon));
    view->setWindowTitle(QString::fromStdString(o.title));
    if (o.min_inner_size)
      view->setMinimumSize(static_cast<int>(o.min_inner_size->width),
                           static_cast<int>(o.min_inner_size->height));
    QSize size(static_cast<int>(o.inner_size.width), static_cast<int>(o.inner_size.height));
    if (o.resizable)
      view->resize(size);
    else
      view->setFixedSize(size);
    if (o.centered) {
      if (auto* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        view->move(area.x() + (area.width() - view->frameGeometry().width()) / 2,
                   area.y() + (area.height() - view->frameGeometry().height()) / 2);
      }
    }
    // Every window gets its remembered size and place as it is made, except those the program
    // places itself and then asks for theirs (restore_saved_state).
    if (!restored_by_program_.count(o.label)) state_.restore(o.label, view);
    views_[o.label] = {view, o.resizable, o};
    QObject::connect(view, &QObject::destroyed, this, [this, label = o.label, view] {
      auto it = views_.find(label);
      if (it != views_.end() && it->second.view == view) views_.erase(it);
    });
    view->installEventFilter(this);
    if (!o.decorations) mover_.watch(view);
    view->load(url);
    if (o.visible) view->show();
    return {};
  }

  void refresh_pages() override {
    if (!hooks_.page) return;
    for (auto& [label, v] : views_) {
      auto* web = qobject_cast<QWebEngineView*>(v.view.data());
      auto* page = web ? dynamic_cast<Page*>(web->page()) : nullptr;
      if (page) page->set_env_script(hooks_.page(v.options).env_script);
    }
  }

  Result<bool> is_visible(const std::string& label) override {
    return with<bool>(label, [](QWidget& w) { return w.isVisible(); });
  }
  Result<bool> is_minimized(const std::string& label) override {
    return with<bool>(label, [](QWidget& w) { return w.isMinimized(); });
  }
  Result<PhysicalSize> inner_size(const std::string& label) override {
    return with<PhysicalSize>(label, [](QWidget& w) { return physical(w, w.size()); });
  }
  Result<PhysicalSize> outer_size(const std::string& label) override {
    return with<PhysicalSize>(label, [](QWidget& w) { return physical(w, w.frameGeometry().size()); });
  }
  Result<PhysicalPosition> outer_position(const std::string& label) override {
    return with<PhysicalPosition>(label, [](QWidget& w) { return physical(w, w.frameGeometry().topLeft()); });
  }
  Result<double> scale_factor(const std::string& label) override {
    return with<double>(label, [](QWidget& w) { return w.devicePixelRatioF(); });
  }
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override {
    return with<std::optional<Monitor>>(label, [](QWidget& w) -> std::optional<Monitor> {
      QScreen* screen = w.screen();
      if (!screen) return std::nullopt;
      return monitor_of(*screen);
    });
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    QScreen* screen = QGuiApplication::screenAt(QPoint(0, 0));
    if (!screen) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(*screen));
  }
  Result<std::vector<Monitor>> monitors() override {
    std::vector<Monitor> all;
    for (QScreen* screen : QGuiApplication::screens()) all.push_back(monitor_of(*screen));
    return all;
  }

  Result<void> set_inner_size(const std::string& label, PhysicalSize size) override {
    auto* v = view(label);
    if (!v) return missing(label);
    double dpr = v->devicePixelRatioF();
    QSize logical(static_cast<int>(size.width / dpr), static_cast<int>(size.height / dpr));
    leave_maximised(*v);
    if (views_[label].resizable)
      v->resize(logical);
    else
      v->setFixedSize(logical);
    return {};
  }
  Result<void> set_outer_position(const std::string& label, PhysicalPosition p) override {
    return act(label, [&](QWidget& w) {
      double dpr = w.devicePixelRatioF();
      leave_maximised(w);
      w.move(static_cast<int>(p.x / dpr), static_cast<int>(p.y / dpr));
    });
  }
  // Once the end has begun nothing comes back into sight (a click on the tray, a second start):
  // her pages have handed over, and what she typed there now would be lost.
  Result<void> show(const std::string& label) override {
    if (ending()) return {};
    return act(label, [](QWidget& w) { w.show(); });
  }
  Result<void> hide(const std::string& label) override {
    return act(label, [](QWidget& w) { w.hide(); });
  }
  Result<void> minimize(const std::string& label) override {
    return act(label, [](QWidget& w) { w.showMinimized(); });
  }
  Result<void> unminimize(const std::string& label) override {
    if (ending()) return {};
    return act(label, [](QWidget& w) { w.setWindowState(w.windowState() & ~Qt::WindowMinimized); });
  }
  Result<void> focus(const std::string& label) override {
    if (ending()) return {};
    return act(label, [](QWidget& w) {
      w.raise();
      w.activateWindow();
    });
  }
  Result<void> set_always_on_top(const std::string& label, bool on) override {
    return act(label, [on](QWidget& w) {
      if (w.windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) return;
      bool visible = w.isVisible();
      w.setWindowFlag(Qt::WindowStaysOnTopHint, on);
      if (visible) w.show();  // changing the flags hides a window
    });
  }
  Result<std::uintptr_t> native_handle(const std::string& label) override {
    return with<std::uintptr_t>(label, [](QWidget& w) { return static_cast<std::uintptr_t>(w.winId()); });
  }
  Result<void> restore_saved_state(const std::string& label) override {
    auto* v = view(label);
    if (!v) return missing(label);
    if (!state_.restore(label, v)) return Error{"no saved state for `" + label + "`"};
    return {};
  }

  Result<void> create_tray(const TrayOptions& options) override {
    if (trays_.count(options.id)) return Error{"a tray icon `" + options.id + "` already exists"};
    auto* tray = new QSystemTrayIcon(hooks_.icon ? to_qicon(*hooks_.icon) : QIcon(), qApp);
    tray->setToolTip(QString::fromStdString(options.tooltip));
    auto* menu = new QMenu();
    for (const auto& item : options.menu) {
      QObject::connect(menu->addAction(QString::fromStdString(item.text)), &QAction::triggered, this,
                       [this, id = item.id] {
                         if (hooks_.handlers.tray_menu) hooks_.handlers.tray_menu(id);
                       });
    }
    tray->setContextMenu(menu);
    QObject::connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      TrayEvent e;
      switch (why) {
        case QSystemTrayIcon::Trigger:
          e = {TrayEvent::Kind::click, TrayEvent::Button::left, true};
          break;
        case QSystemTrayIcon::DoubleClick:
          e = {TrayEvent::Kind::double_click, TrayEvent::Button::left, true};
          break;
        case QSystemTrayIcon::MiddleClick:
          e = {TrayEvent::Kind::click, TrayEvent::Button::middle, true};
          break;
        case QSystemTrayIcon::Context:
          e = {TrayEvent::Kind::click, TrayEvent::Button::right, true};
          break;
        default:
          return;
      }
      if (hooks_.handlers.tray_icon) hooks_.handlers.tray_icon(e);
    });
    // Without a tray host (a bare X server) the icon waits unseen and appears when one starts.
    tray->show();
    trays_[options.id] = tray;
    return {};
  }
  bool has_tray(const std::string& id) override { return trays_.count(id) != 0; }
  bool tray_host_available() override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  Result<void> set_tray_tooltip(const std::string& id, const std::string& text) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return Error{"no tray icon `" + id + "`"};
    it->second->setToolTip(QString::fromStdString(text));
    return {};
  }
  Result<void> set_tray_icon(const std::string& id, const Icon& icon) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return Error{"no tray icon `" + id + "`"};
    it->second->setIcon(to_qicon(icon));
    return {};
  }
  std::optional<Icon> app_icon() override { return hooks_.icon; }

  // The first request decides the exit code: a later one (the end of the session arriving
  // during a quit) ends the same loop. Any thread.
  bool request_exit(int code) override {
    if (!qApp) return false;
    int none = kNoExit;
    exit_code_.compare_exchange_strong(none, code);
    QMetaObject::invokeMethod(
        qApp, [this] { QCoreApplication::exit(exit_code_); }, Qt::QueuedConnection);
    return true;
  }
  // Once the loop is asked to end nothing more shows: the teacher quit. Any thread.
  bool exit_requested() const { return exit_code_.load() != kNoExit; }
  bool ending_begun() const override { return exit_requested() || pages_closing_; }
  void exit_now(int code) override {
    state_.save();
    std::fflush(nullptr);
    ::_exit(code);
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    WindowEvent e;
    switch (event->type()) {
      case QEvent::Close:
        e.kind = WindowEvent::Kind::close_requested;
        break;
      case QEvent::Move:
        e.kind = WindowEvent::Kind::moved;
        break;
      case QEvent::Resize:
      case QEvent::WindowStateChange:
        e.kind = WindowEvent::Kind::resized;
        break;
      default:
        return false;
    }
    auto* w = qobject_cast<QWidget*>(object);
    if (!w || !hooks_.handlers.window_event) return false;
    std::string label = label_of(w);
    if (label.empty()) return false;
    if (e.kind == WindowEvent::Kind::moved) e.position = physical(*w, w->frameGeometry().topLeft());
    if (hooks_.handlers.window_event(label, e) == CloseAnswer::prevent &&
        e.kind == WindowEvent::Kind::close_requested) {
      event->ignore();
      return true;
    }
    return false;
  }

 private:
  struct View {
    // Held as a plain widget: events still reach it while it is being destroyed, when it is no
    // longer a web view.
    QPointer<QWidget> view;
    bool resizable = true;
    WindowOptions options;
  };

  static PhysicalSize physical(QWidget& w, QSize s) {
    double dpr = w.devicePixelRatioF();
    return {to_u32(s.width() * dpr), to_u32(s.height() * dpr)};
  }
  static PhysicalPosition physical(QWidget& w, QPoint p) {
    double dpr = w.devicePixelRatioF();
    return {to_i32(p.x() * dpr), to_i32(p.y() * dpr)};
  }
  static Error missing(const std::string& label) { return Error{"window not found: " + label}; }

  QWidget* view(const std::string& label) {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.view.data();
  }
  std::string label_of(QWidget* w) const {
    for (const auto& [label, v] : views_)
      if (v.view == w) return label;
    return {};
  }
  template <class T, class F>
  Result<T> with(const std::string& label, F f) {
    auto* v = view(label);
    if (!v) return missing(label);
    return f(*v);
  }
  template <class F>
  Result<void> act(const std::string& label, F f) {
    auto* v = view(label);
    if (!v) return missing(label);
    f(*v);
    return {};
  }

  WindowStateStore& state_;
  ShellHooks& hooks_;
  std::set<std::string> restored_by_program_;
  QWebEngineProfile* profile_;  // null once the pages are being closed
  const std::string storage_folder_;
  std::promise<void> pages_closed_;
  std::shared_future<void> closed_ = pages_closed_.get_future().share();
  LoopbackKey loopback_key_;
  std::map<std::string, View> views_;
  std::map<std::string, QSystemTrayIcon*> trays_;
  FramelessMover mover_;
  static constexpr int kNoExit = INT_MIN;
  std::atomic<int> exit_code_{kNoExit};
  std::atomic<bool> pages_closing_{false};
};

// The open-file dialog on the Qt main thread, window-modal to the calling window. The waiting
// worker posts it and blocks on the answer; the main thread's loop stays free meanwhile.
class QtFileDialog final : public FileDialog {
 public:
  explicit QtFileDialog(QtWindows& windows) : windows_(windows) {}

  Result<std::optional<std::filesystem::path>> open_file(const OpenFileRequest& r) override {
    using Answer = std::optional<std::filesystem::path>;
    if (QThread::currentThread() == qApp->thread()) return Error{"the file dialog cannot wait on the window thread"};
    auto answer = std::make_shared<std::promise<Answer>>();
    auto done = std::make_shared<bool>(false);
    auto future = answer->get_future();
    QMetaObject::invokeMethod(
        qApp,
        [this, r, answer, done] {
          QWidget* owner = windows_.widget(r.owner);
          auto* dialog = new QFileDialog(owner, QString::fromStdString(r.title));
          dialog->setAttribute(Qt::WA_DeleteOnClose);
          dialog->setOption(QFileDialog::DontUseNativeDialog);
          dialog->setFileMode(QFileDialog::ExistingFile);
          dialog->setAcceptMode(QFileDialog::AcceptOpen);
          dialog->setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
          QStringList patterns;
          for (const auto& p : r.patterns) patterns << QString::fromStdString(p);
          dialog->setNameFilter(QString::fromStdString(r.filter_name) + " (" + patterns.join(' ') + ")");
          std::error_code ec;
          if (std::filesystem::is_directory(r.start_folder, ec))
            dialog->setDirectory(QString::fromStdString(r.start_folder.string()));
          auto finish = [answer, done](Answer chosen) {
            if (*done) return;
            *done = true;
            answer->set_value(std::move(chosen));
          };
          QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, finish](int result) {
            auto files = dialog->selectedFiles();
            finish(result == QDialog::Accepted && !files.isEmpty() ? Answer(files.first().toStdString()) : Answer());
          });
          QObject::connect(dialog, &QObject::destroyed, qApp, [finish] { finish(Answer()); });
          dialog->open();
        },
        Qt::QueuedConnection);
    return future.get();
  }

 private:
  QtWindows& windows_;
};

// Hears second starts on the instance's socket from the event loop: each call is answered once
// its request has arrived, never waiting on a slow caller.
class SecondStarts {
 public:
  SecondStarts(std::optional<InstanceListener> listener, std::function<bool()> leaving, std::function<void()> show)
      : listener_(std::move(listener)), leaving_(std::move(leaving)), show_(std::move(show)) {
    if (!listener_) return;
    listening_ = new QSocketNotifier(listener_->fd, QSocketNotifier::Read);
    QObject::connect(listening_, &QSocketNotifier::activated, [this] {
      for (int fd; (fd = accept_second_start(listener_->fd)) >= 0;) {
        if (answer_second_start(fd, leaving_(), show_)) {
          ::close(fd);
          continue;
        }
        auto* asked = new QSocketNotifier(fd, QSocketNotifier::Read);
        waiting_[fd] = asked;
        QObject::connect(asked, &QSocketNotifier::activated, [this, fd] { answer_waiting(fd); });
      }
    });
  }
  ~SecondStarts() { stop(); }
  SecondStarts(const SecondStarts&) = delete;
  SecondStarts& operator=(const SecondStarts&) = delete;

  // Stops listening and drops the calls not answered yet: their starts wait for this process to
  // end. The socket file goes too.
  void stop() {
    if (!listener_) return;
    delete listening_;
    ::close(listener_->fd);
    remove_instance_socket(*listener_);
    for (auto& [fd, asked] : waiting_) {
      delete asked;
      ::close(fd);
    }
    waiting_.clear();
    listener_.reset();
  }

 private:
  void answer_waiting(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end() || !answer_second_start(fd, leaving_(), show_)) return;
    // Its own signal is being delivered: the notifier goes once that is over, and hears nothing more.
    it->second->setEnabled(false);
    it->second->deleteLater();
    waiting_.erase(it);
    ::close(fd);
  }

  std::optional<InstanceListener> listener_;
  std::function<bool()> leaving_;
  std::function<void()> show_;
  QSocketNotifier* listening_ = nullptr;
  std::map<int, QSocketNotifier*> waiting_;
};

// How long a start waits for the holder of the instance's lock to take "show" or to end: an
// ending instance first waits for the camera (up to 10 s for its removal, 10 s for its stop),
// then for her pages and their storage; a start that gave up sooner would run a second copy on
// the same storage while the first still writes it.
constexpr Millis kInstanceWait{20'000 + kHandOverWaitMs + kStorageWaitMs + 5'000};

// The web view this shell stands for always offers WebGL2, drawing in software where there is no
// graphics chip. Chromium keeps WebGL from software GL (Mesa's llvmpipe on a virtual machine, a
// remote desktop, a virtual display), and without it the camera page can hand over no picture.
// Nothing else of the graphics road is set: measured on llvmpipe (qt_window_bench), GPU
// rasterization on or off, raster threads, vsync and frame-rate limits give the same pictures a
// second; software compositing, software 2D canvas and EGL under X give fewer; this engine takes
// only desktop GL there (an ANGLE switch ends it).
constexpr const char* kGraphicsSwitches = "--ignore-gpu-blocklist";
// Every site in a process of its own, as desktop Chromium runs them: this engine otherwise keeps a
// page's frames of another "*.localhost" name in the page's own process, and the drawing page,
// which draws the pages' SVGs, would hold the camera page's thread for as long as a drawing takes
// (measured: 19 s for a detailed drawing at 2730x1536 held the page 19 s; apart, 0.5 s).
constexpr const char* kIsolationSwitches = "--site-per-process";

}  // namespace

int run_window_shell(int argc, char** argv, const WindowShellOptions& options, const ShellStart& start) {
  // Chromium will not start its sandbox as root; the shell's pages are our own.
  if (::geteuid() == 0 && !env::get("QTWEBENGINE_DISABLE_SANDBOX"))
    env::set("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // Single instance, before anything of Qt: a second start hands over to the first and ends; when
  // nobody of this account takes it, this start goes on as the running one.
  const auto claim = claim_instance(instance_socket_folders(), options.instance_name, system_clock(), kInstanceWait);
  if (claim.handed_over) return 0;
  if (!claim.listener)
    std::fprintf(stderr, "a second start cannot reach this one: no folder of this account for its socket\n");
  // The browser reads its switches once, before the first web view.
  const auto users_set = env::get("QTWEBENGINE_CHROMIUM_FLAGS");
  const auto users = users_set.value_or("");
  const auto rules = options.host_rules && takes_host_rules(users) ? options.host_rules() : "";
  env::set("QTWEBENGINE_CHROMIUM_FLAGS",
           merge_browser_switches(users, options.browser_arguments + " " + kGraphicsSwitches + " " + kIsolationSwitches, rules));

  // The application and its web views are never torn down: the caller ends the process after the
  // loop, and the web engine's own teardown at that point is unsound. Qt keeps a reference to
  // the argument count.
  static int app_argc = argc;
  auto& app = *new QApplication(app_argc, argv);
  app.setApplicationName(QString::fromStdString(options.app_name));
  app.setQuitOnLastWindowClosed(false);

  // The loop and the window host live as long as the process, as the application does: the
  // program's own threads (the end-of-session signal, the content download, the mini bar,
  // auxiliary windows, hot keys) may still call them while the process ends after the loop. A
  // window request made then waits in the loop's queue; one that runs while the end waits for the
  // pages' storage finds the windows gone and makes none, as the profile goes with them.
  struct Shell {
    explicit Shell(const WindowShellOptions& o)
        : profile(pages_profile(o.web_data_folder)), window_state(o.window_state_file),
          windows(window_state, hooks, o.window_state_by_program, *profile, o.web_data_folder), file_dialog(windows) {}
    QWebEngineProfile* profile;
    QtLoop loop;
    WindowStateStore window_state;
    ShellHooks hooks;
    QtWindows windows;
    QtFileDialog file_dialog;
  };
  static Shell* shell = new Shell(options);
  // The engine has read its switches with the profile: a copy of the program started from here on
  // (restart, update) gets the user's own, never this run's host rules, and works out its own.
  // Set in place, never removed: the engine's threads already run, and removing a variable moves
  // the others under a reader's feet. Empty reads as none.
  env::set("QTWEBENGINE_CHROMIUM_FLAGS", users_set.value_or(""));
  auto& [profile, loop, window_state, hooks, windows, file_dialog] = *shell;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&window_state = window_state] { window_state.save(); });
  save_downloads(*profile, options.downloads_folder);
  install_file_dialog(&file_dialog);
  SecondStarts second_starts(claim.listener, [&windows = windows] { return windows.exit_requested(); },
                             [&hooks = hooks] {
                               if (hooks.handlers.second_start) hooks.handlers.second_start();
                             });
  static int failed = 0;
  loop.post([&start, &loop = loop, &windows = windows, &hooks = hooks] {
    if (hooks.icon) QApplication::setWindowIcon(to_qicon(*hooks.icon));
    auto started = start(loop, windows, hooks);
    if (!started.ok()) {
      std::fprintf(stderr, "%s\n", started.error().text.c_str());
      failed = 101;
      QCoreApplication::exit(101);
    }
  });
  int code = app.exec();
  // A start from here on waits for this process to end instead of handing "show" to it.
  second_starts.stop();
  windows.close_pages();
  profile = nullptr;
  return failed ? failed : code;
}

}  // namespace qvcam::webview

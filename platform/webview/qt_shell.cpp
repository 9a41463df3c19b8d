// The window shell on Qt Widgets and Qt WebEngine. Qt stays in this file.
#include <unistd.h>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/environment.h"
#include "platform/webview/window_shell.h"

namespace qvcam::webview {
namespace {

// Posts to the Qt event loop (the main thread).
class QtLoop final : public MainLoop {
 public:
  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(qApp, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
  }
};

// Grants camera and microphone to our own pages only; every other request is refused.
class Page final : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, QObject* parent, std::string own_origin)
      : QWebEnginePage(profile, parent), own_origin_(std::move(own_origin)) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
      bool media = feature == MediaAudioCapture || feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
      bool ours = grants_media_permission(origin.toString().toStdString(), own_origin_);
      setFeaturePermission(origin, feature, media && ours ? PermissionGrantedByUser : PermissionDeniedByUser);
    });
  }

 private:
  std::string own_origin_;
};

// Remembers each window's size and position (nothing else) in one JSON file, written a moment
// after the teacher stops moving or resizing.
class WindowStateStore final : public QObject {
 public:
  explicit WindowStateStore(std::string file) : file_(std::move(file)) {
    std::ifstream in(file_);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      state_ = nlohmann::json::parse(text.str(), nullptr, false);
    }
    if (!state_.is_object()) state_ = nlohmann::json::object();
    timer_.setSingleShot(true);
    timer_.setInterval(500);
    QObject::connect(&timer_, &QTimer::timeout, [this] { save(); });
  }

  void watch(const std::string& label, QWidget* w) {
    labels_[w] = label;
    w->installEventFilter(this);
  }

  // Puts back the remembered size and position; false when there is none.
  bool restore(const std::string& label, QWidget* w) const {
    auto it = state_.find(label);
    if (it == state_.end() || !it->is_object()) return false;
    auto get = [&](const char* key) { return it->value(key, nlohmann::json()).is_number_integer() ? (*it)[key].get<int>() : -1; };
    int x = get("x"), y = get("y"), width = get("width"), height = get("height");
    if (width <= 0 || height <= 0) return false;
    w->resize(width, height);
    w->move(x, y);
    return true;
  }

  void save() {
    if (file_.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), ec);
    auto tmp = file_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << state_.dump(2);
      if (!out) return;
    }
    std::filesystem::rename(tmp, file_, ec);
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
      auto* w = static_cast<QWidget*>(object);
      auto it = labels_.find(w);
      if (it != labels_.end() && w->isVisible()) {
        QPoint p = w->pos();
        state_[it->second] = {{"x", p.x()}, {"y", p.y()}, {"width", w->width()}, {"height", w->height()}};
        timer_.start();
      }
    }
    return false;
  }

 private:
  std::string file_;
  nlohmann::json state_;
  std::map<QWidget*, std::string> labels_;
  QTimer timer_;
};

class QtShell final : public WindowShell {
 public:
  explicit QtShell(WindowStateStore& state) : state_(state) {}

  Result<void> create_window(const WindowSettings& win) override {
    auto* view = new QWebEngineView();
    QUrl url(QString::fromStdString(win.url));
    std::string origin = url.scheme().toStdString() + "://" + url.host().toStdString() + ":" +
                         std::to_string(url.port());
    auto* page = new Page(QWebEngineProfile::defaultProfile(), view, origin);
    QWebEngineScript env;
    env.setName("qvcam-env");
    env.setSourceCode(QString::fromStdString(win.env_script));
    env.setInjectionPoint(QWebEngineScript::DocumentCreation);
    env.setWorldId(QWebEngineScript::MainWorld);
    env.setRunsOnSubFrames(false);
    page->scripts().insert(env);
    view->setPage(page);
    view->setWindowTitle(QString::fromStdString(win.title));
    view->setMinimumSize(win.min_width, win.min_height);
    view->resize(win.width, win.height);
    if (win.always_on_top) view->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // The top-right corner of the primary screen's work area.
    if (auto* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      int margin = 16;
      view->move(area.x() + area.width() - view->frameGeometry().width() - margin, area.y() + margin);
    }
    // The remembered size and position win over the designed ones.
    state_.restore(win.label, view);
    state_.watch(win.label, view);
    view->load(url);
    if (win.visible) view->show();
    windows_[win.label] = view;
    if (win.label == "main") make_tray();
    return {};
  }

  void show_window(const std::string& label) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    QWidget* w = it->second;
    w->show();
    w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    w->raise();
    w->activateWindow();
  }

  void hide_window(const std::string& label) override {
    if (auto it = windows_.find(label); it != windows_.end()) it->second->hide();
  }

  void set_always_on_top(const std::string& label, bool on) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    QWidget* w = it->second;
    bool visible = w->isVisible();
    w->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible) w->show();  // changing the flags hides a window
  }

  void quit(int code) override {
    QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
  }

 private:
  void make_tray() {
    // No tray host (as under a bare X server): the program goes on without the icon.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    QPixmap pixmap(32, 32);
    pixmap.fill(QColor(0x2f, 0x8f, 0x6f));
    tray_ = new QSystemTrayIcon(QIcon(pixmap), qApp);
    tray_->setToolTip(QApplication::applicationName());
    auto* menu = new QMenu();
    QObject::connect(menu->addAction("Open"), &QAction::triggered, [this] { show_window("main"); });
    QObject::connect(menu->addAction("Quit"), &QAction::triggered, [this] { quit(0); });
    tray_->setContextMenu(menu);
    tray_->show();
  }

  WindowStateStore& state_;
  std::map<std::string, QWidget*> windows_;
  QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace

int run_window_shell(int argc, char** argv, const WindowShellOptions& options, const ShellStart& start) {
  // Chromium will not start its sandbox as root; the shell's pages are our own.
  if (::geteuid() == 0 && !env::get("QTWEBENGINE_DISABLE_SANDBOX")) env::set("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QApplication app(argc, argv);
  app.setApplicationName(QString::fromStdString(options.tray_tooltip));
  app.setQuitOnLastWindowClosed(false);

  // Single instance: a second start hands over to the first and ends.
  QString name = QString::fromStdString(options.instance_name);
  {
    QLocalSocket first;
    first.connectToServer(name);
    if (first.waitForConnected(1000)) {
      first.write("show\n");
      first.waitForBytesWritten(1000);
      first.disconnectFromServer();
      return 0;
    }
  }
  QLocalServer::removeServer(name);  // a socket left by a process that died
  QLocalServer instance;
  instance.setSocketOptions(QLocalServer::UserAccessOption);
  instance.listen(name);

  QtLoop loop;
  WindowStateStore window_state(options.window_state_file);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] { window_state.save(); });
  QtShell shell(window_state);
  QObject::connect(&instance, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* s = instance.nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      // Whatever the second start asked for, the running one only shows its main window.
      shell.show_window("main");
    }
  });
  int failed = 0;
  loop.post([&] {
    auto started = start(loop, shell);
    if (!started.ok()) {
      std::fprintf(stderr, "%s\n", started.error().text.c_str());
      failed = 101;
      QCoreApplication::exit(101);
    }
  });
  int code = app.exec();
  return failed ? failed : code;
}

}  // namespace qvcam::webview

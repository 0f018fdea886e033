// norvelle: the desktop program. Start-up runs in a fixed order: logging, the
// single-instance hand-over, the core's state, the tray icon, then the main
// window with the page. Closing the window only asks the page what to do;
// quitting ends the process at once without stopping anything first.
#include <fmt/format.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWebEngineProfile>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>

#include "app/command_line.hpp"
#include "app/core.hpp"
#include "asset_scheme.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge.hpp"
#include "console.hpp"
#include "identity.hpp"
#include "main_window.hpp"
#include "platform/files.hpp"
#include "quit_flow.hpp"
#include "single_instance.hpp"
#include "tray_status.hpp"

namespace {

using namespace norvelle;
using namespace norvelle::shell;

[[noreturn]] void end_now(int code) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// The core's view of the desktop: events go to the page through the bridge,
// window requests to the GUI thread.
class ShellHost final : public Host {
  public:
    void attach(Bridge* bridge, MainWindow* window) {
        bridge_ = bridge;
        window_ = window;
    }
    // The tray follows the intake's status and the run's counts (GUI thread).
    void attach_tray(TrayStatus* tray) { tray_ = tray; }
    void emit(std::string_view event, const Json& payload) override {
        TrayStatus* tray = tray_.load();
        if (tray && (event == "server-status-changed" || event == kRunSummaryEvent))
            QMetaObject::invokeMethod(
                qApp, [tray, name = std::string(event), payload] { tray->on_event(name, payload); },
                Qt::QueuedConnection);
        if (!bridge_) return;  // before the window exists nothing can listen
        bridge_->post_event(
            QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size())),
            QString::fromStdString(payload.dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    void hide_window() override {
        if (window_) QMetaObject::invokeMethod(window_, &QWidget::hide, Qt::QueuedConnection);
    }
    bool open_folder(const std::filesystem::path& folder) override {
        // Asked from a core thread; the desktop services belong to the GUI thread.
        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path_to_text(folder)));
        QMetaObject::invokeMethod(
            qApp,
            [url] {
                if (!QDesktopServices::openUrl(url))
                    log::get("norvelle::shell")
                        ->warn("no file manager opened {}", url.toString().toStdString());
            },
            Qt::QueuedConnection);
        return true;
    }
    bool show_picture(const std::filesystem::path& picture) override {
        // Windows' Explorer selects the picture (and runs nothing); elsewhere the folder opens.
        if (platform::select_in_file_manager(picture)) return true;
        return open_folder(picture.parent_path());
    }
    [[noreturn]] void quit(int code) override {
        // Ask the event loop to end, so the web engine can close its helper
        // processes; if that does not happen soon, end anyway.
        if (QThread::currentThread() != qApp->thread()) {
            QMetaObject::invokeMethod(
                qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        end_now(code);
    }

  private:
    std::atomic<TrayStatus*> tray_{nullptr};  // lives as long as the program
    QPointer<Bridge> bridge_;
    QPointer<MainWindow> window_;
};

QIcon app_icon() {
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/128x128.png"), QSize(128, 128));
    icon.addFile(QStringLiteral(":/icons/128x128@2x.png"), QSize(256, 256));
    return icon;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto exit = read_command_line(ProgramKind::Desktop, std::span<char* const>(argv, argc))) {
        attach_parent_console();
        return finish(*exit);
    }
    log::init(log::Sink::Stdout);
    auto log = log::get("norvelle::shell");

    register_asset_scheme();  // before the application object exists
    QCoreApplication::setApplicationName(kProductName);
    QCoreApplication::setApplicationVersion(kVersion);
    QCoreApplication::setOrganizationName("quorlis");
    QGuiApplication::setDesktopFileName(kAppIdentifier);
    QApplication app(argc, argv);
    // Hiding the window must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance(kAppIdentifier);
    switch (instance.claim(QDir::currentPath(), QCoreApplication::arguments())) {
        case SingleInstance::Role::HandedOver:
            log->info("another instance runs; handed over to it");
            end_now(0);
        case SingleInstance::Role::Failed:
            log->critical("the application failed to run: {}", instance.error().toStdString());
            end_now(1);
        case SingleInstance::Role::First:
            break;
    }

    // The data folder is this program's alone: a headless host of the same
    // user may hold it.
    auto data_lock = lock_data_folder();
    if (!data_lock) {
        log->warn("the data folder cannot be locked: {}", data_lock.error().message);
    } else if (!*data_lock) {
        auto folder = app_data_folder();
        const std::string text =
            fmt::format(kDataFolderInUse, folder ? path_to_text(*folder) : std::string());
        log->critical("{}", text);
        QMessageBox::critical(nullptr, kProductName, QString::fromStdString(text));
        end_now(kExitDataFolderInUse);
    }

    // The data folder is ours now: the log goes to its file as well.
    start_log_file("desktop");

    // The core: runtime threads, settings and passwords loaded into AppState.
    rt::Runtime runtime;
    ShellHost host;
    Core core(runtime, host, make_system_credential_store());
    Bridge bridge(&core);

    const QIcon icon = app_icon();
    QApplication::setWindowIcon(icon);

    auto* profile = make_profile(&app);
    auto thumbnail = [&core](std::uint64_t id) -> Thumbnail::Jpeg {
        const ThumbnailRef t = core.thumbnails().find(id);
        return t ? t->jpeg() : nullptr;
    };
    profile->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(thumbnail, profile));
    auto* window = new MainWindow(profile, bridge);
    bridge.set_dialog_parent(window);
    host.attach(&bridge, window);
    QObject::connect(window, &MainWindow::closeRequested, &bridge, [&bridge] {
        bridge.post_event(QStringLiteral("close-requested"), QStringLiteral("null"));
    });
    QObject::connect(&instance, &SingleInstance::handedOver, window, [window, log](QString dir, QStringList) {
        log->info("a second start (in {}) asked for the window", dir.toStdString());
        window->show_and_focus();
    });

    // The tray: the fixed tooltip with, while an intake runs, the forwarding
    // state and the run's counts under it; "show" and "quit". Some Linux desktops have no
    // notification area; the program then runs without the icon (the window
    // comes back through a second start) rather than refusing to run.
    QMenu tray_menu;
    QAction* show_action = tray_menu.addAction(QStringLiteral("ウィンドウを表示"));
    show_action->setData(QStringLiteral("show"));
    QAction* quit_action = tray_menu.addAction(QStringLiteral("終了"));
    quit_action->setData(QStringLiteral("quit"));
    QSystemTrayIcon tray(icon);
    tray.setToolTip(QString::fromUtf8(kTrayTooltip));
    tray.setContextMenu(&tray_menu);
    TrayStatus tray_status(tray, icon);
    host.attach_tray(&tray_status);
    QObject::connect(&tray_menu, &QMenu::triggered, window, [window, &core, &bridge](QAction* action) {
        const QString id = action->data().toString();
        if (id == QLatin1String("show"))
            window->show_and_focus();
        else if (id == QLatin1String("quit"))
            quit_from_tray(core, bridge, *window);  // asks first while pictures wait to be sent
    });
    QObject::connect(&tray, &QSystemTrayIcon::activated, window,
                     [window](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) window->show_and_focus();
                     });
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        log->warn("this desktop has no notification area; running without a tray icon");
    tray.show();

    window->setWindowIcon(icon);
    window->load(QUrl(QString::fromUtf8(kStartUrl)));
    window->show_and_focus();

    const int code = QApplication::exec();
    // Pages go before their profile; the web engine's helpers end with them.
    // Nothing of the core is stopped or saved: the process ends here.
    tray.hide();
    delete window;
    delete profile;
    end_now(code);
}

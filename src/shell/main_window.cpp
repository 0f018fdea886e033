#include "main_window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "base/log.hpp"
#include "bridge.hpp"
#include "identity.hpp"

#ifdef Q_OS_WIN
#include "foreground.hpp"
#endif

namespace norvelle::shell {

bool is_own_url(const QUrl& url) {
    if (url.scheme() == QLatin1String(kScheme)) return url.host() == QLatin1String(kSchemeHost);
    return url.scheme() == QLatin1String("data");
}

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
    if (is_own_url(info.requestUrl())) return;
    log::get("norvelle::shell")
        ->warn("blocked a request from the page to {}", info.requestUrl().toString().toStdString());
    info.block(true);
}

bool GuardedPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) {
    // The page never leaves our scheme: links, form posts and scripts that
    // point elsewhere go nowhere.
    if (url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kSchemeHost)) return true;
    log::get("norvelle::shell")
        ->warn("refused {} navigation to {}", main_frame ? "a" : "a frame", url.toString().toStdString());
    return false;
}

void GuardedPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                           int line, const QString& source) {
    auto log = log::get("norvelle::page");
    const auto text = fmt::format("{} ({}:{})", message.toStdString(), source.toStdString(), line);
    if (level == ErrorMessageLevel)
        log->error("{}", text);
    else if (level == WarningMessageLevel)
        log->warn("{}", text);
    else
        log->debug("{}", text);
}

QWebEngineProfile* make_profile(QObject* parent) {
    auto* profile = new QWebEngineProfile(parent);
    profile->setUrlRequestInterceptor(new RequestGuard(profile));
    return profile;
}

MainWindow::MainWindow(QWebEngineProfile* profile, Bridge& bridge, QWidget* parent) : QWebEngineView(parent) {
    auto* page = new GuardedPage(profile, this);
    auto* settings = page->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("norvelle"), &bridge);
    page->setWebChannel(channel);
    setPage(page);
    setContextMenuPolicy(Qt::NoContextMenu);

    setWindowTitle(kProductName);
    resize(520, 760);
    setMinimumSize(420, 480);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
}

void MainWindow::show_and_focus() {
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
#ifdef Q_OS_WIN
    // While another program has the foreground, activateWindow() only flashes
    // the taskbar button; a second start lends this process its right first
    // (SingleInstance::claim), which SetForegroundWindow needs.
    bring_to_foreground(winId());
#endif
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    Q_EMIT closeRequested();
}

}  // namespace norvelle::shell

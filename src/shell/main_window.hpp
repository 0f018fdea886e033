#pragma once
// The main window: the page in a web view on an off-the-record profile, kept to
// our own scheme. Closing it is only a request; the page decides.
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

namespace norvelle::shell {

class Bridge;

// An off-the-record profile (no cache or cookies written to disk) whose
// requests are kept to our own scheme.
QWebEngineProfile* make_profile(QObject* parent);

// Lets through requests for our own scheme and inline data, nothing else.
class RequestGuard : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
  public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

// Whether the page may go to (or fetch) this address.
bool is_own_url(const QUrl& url);

class GuardedPage : public QWebEnginePage {
    Q_OBJECT
  public:
    using QWebEnginePage::QWebEnginePage;

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;
};

class MainWindow : public QWebEngineView {
    Q_OBJECT
  public:
    // The profile must outlive the window (its pages go first).
    MainWindow(QWebEngineProfile* profile, Bridge& bridge, QWidget* parent = nullptr);
    // Shows the window, raised and with focus, also when it was hidden or minimised.
    void show_and_focus();

  Q_SIGNALS:
    void closeRequested();

  protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace norvelle::shell

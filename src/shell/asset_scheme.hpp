#pragma once
// Serves the page's files, compiled into the program, on norvelle://app/.
#include <QWebEngineUrlSchemeHandler>

namespace norvelle::shell {

// Registers the scheme with the web engine; must run before QApplication exists.
void register_asset_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// The resource path for a request path, or an empty string when the path is
// not one of the page's files ("..", encoded separators and the like).
QString resource_for(const QString& url_path);

}  // namespace norvelle::shell

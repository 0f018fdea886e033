#pragma once
// Serves the page's files, compiled into the program, on norvelle://app/,
// and the log entries' thumbnails on norvelle://app/thumbnail/<id>.jpg.
#include <QWebEngineUrlSchemeHandler>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/thumbnail.hpp"

namespace norvelle::shell {

// Registers the scheme with the web engine; must run before QApplication exists.
void register_asset_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
  public:
    // `thumbnail` finds a thumbnail's JPEG by id (null for none); it is
    // called on the GUI thread and must not wait.
    using ThumbnailLookup = std::function<Thumbnail::Jpeg(std::uint64_t)>;
    AssetSchemeHandler(ThumbnailLookup thumbnail, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), thumbnail_(std::move(thumbnail)) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

  private:
    ThumbnailLookup thumbnail_;
};

// The id in a thumbnail's request path (/thumbnail/<decimal id>.jpg); none
// for any other path.
std::optional<std::uint64_t> thumbnail_id_for(const QString& url_path);

// The resource path for a request path, or an empty string when the path is
// not one of the page's files ("..", encoded separators and the like).
QString resource_for(const QString& url_path);

}  // namespace norvelle::shell

#include "asset_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "base/log.hpp"
#include "identity.hpp"

namespace norvelle::shell {

void register_asset_scheme() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QString resource_for(const QString& url_path) {
    QString path = url_path.isEmpty() || url_path == "/" ? QStringLiteral("/index.html") : url_path;
    if (!path.startsWith('/')) return {};
    // Empty parts are refused too: "/css/" splits into "css" and "", so a trailing or double slash
    // yields no resource, while "/css/a.css" becomes ":/ui/css/a.css".
    for (const auto& part : path.mid(1).split('/')) {
        if (part.isEmpty() || part == "." || part == ".." || part.contains('\\')) return {};
    }
    // The web channel's client comes from the web channel module itself.
    if (path == "/qwebchannel.js") return QStringLiteral(":/qtwebchannel/qwebchannel.js");
    return ":/ui" + path;
}

namespace {
QByteArray mime_type(const QString& path) {
    struct Entry {
        const char* suffix;
        const char* type;
    };
    static constexpr Entry kTypes[] = {
        {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},          {".svg", "image/svg+xml"},  {".png", "image/png"},
        {".json", "application/json"}, {".woff2", "font/woff2"},
    };
    // The match is case-sensitive: "A.PNG" falls through to the generic type.
    for (const auto& e : kTypes)
        if (path.endsWith(QLatin1String(e.suffix))) return e.type;
    return "application/octet-stream";
}
}  // namespace

std::optional<std::uint64_t> thumbnail_id_for(const QString& url_path) {
    static const QString kPrefix = QStringLiteral("/thumbnail/");
    static const QString kSuffix = QStringLiteral(".jpg");
    if (!url_path.startsWith(kPrefix) || !url_path.endsWith(kSuffix)) return std::nullopt;
    const QString digits = url_path.mid(kPrefix.size(), url_path.size() - kPrefix.size() - kSuffix.size());
    if (digits.isEmpty() || digits.size() > 19) return std::nullopt;
    for (const QChar c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return digits.toULongLong();
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (url.host() != kSchemeHost || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    if (const auto id = thumbnail_id_for(url.path(QUrl::FullyDecoded))) {
        // A thumbnail not made yet, or gone with its entries, is simply not there.
        const Thumbnail::Jpeg jpeg = thumbnail_ ? thumbnail_(*id) : nullptr;
        if (!jpeg) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* buffer = new QBuffer(job);
        buffer->setData(reinterpret_cast<const char*>(jpeg->data()), static_cast<qsizetype>(jpeg->size()));
        buffer->open(QIODevice::ReadOnly);
        job->reply("image/jpeg", buffer);
        return;
    }
    const QString resource = resource_for(url.path(QUrl::FullyDecoded));
    QFile file(resource);
    if (resource.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        log::get("norvelle::shell")
            ->warn("the page asked for {}, which is not one of its files", url.toString().toStdString());
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);  // lives as long as the request
    buffer->setData(file.readAll());
    buffer->open(QIODevice::ReadOnly);
    job->reply(mime_type(resource), buffer);
}

}  // namespace norvelle::shell

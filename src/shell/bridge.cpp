#include "bridge.hpp"

#include <QDir>
#include <QFileDialog>
#include <QMetaObject>
#include <QStandardPaths>
#include <QTimer>

#include "app/commands.hpp"
#include "base/log.hpp"

namespace norvelle::shell {

namespace {
QString to_text(const Json& value) {
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}
QString error_text(const std::string& message) {
    return to_text(Json(message));
}
}  // namespace

void Bridge::post_reply(int id, bool ok, const QString& payload_json) {
    // Queued to the GUI thread; dropped if the bridge is gone.
    QMetaObject::invokeMethod(
        this, [this, id, ok, payload_json] { Q_EMIT replied(id, ok, payload_json); }, Qt::QueuedConnection);
}

void Bridge::post_event(const QString& name, const QString& payload_json) {
    QMetaObject::invokeMethod(
        this, [this, name, payload_json] { Q_EMIT event(name, payload_json); }, Qt::QueuedConnection);
}

void Bridge::invoke(int id, const QString& command, const QString& args_json) {
    if (!core_) {
        post_reply(id, false, error_text("the core is not ready"));
        return;
    }
    Json args = Json::parse(args_json.toStdString(), nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
        post_reply(id, false, error_text("arguments must be one JSON object"));
        return;
    }
    QPointer<Bridge> self(this);
    auto& runtime = core_->runtime();
    rt::asio::co_spawn(rt::asio::make_strand(runtime.executor()),
                       run_command(*core_, command.toStdString(), std::move(args)),
                       [self, id](std::exception_ptr error, CommandResult result) {
                           if (!self) return;
                           if (error) {
                               self->post_reply(id, false, error_text(failure_text(error)));
                           } else if (result) {
                               self->post_reply(id, true, to_text(*result));
                           } else {
                               self->post_reply(id, false, error_text(result.error().message));
                           }
                       });
}

void Bridge::pickFolder(int id) {
    if (picking_) {
        // One picker at a time; a second request while one is open gets nothing.
        Q_EMIT replied(id, true, QStringLiteral("null"));
        return;
    }
    picking_ = true;
    // Opened from the event loop rather than inside the channel's dispatch,
    // since the dialog runs a nested loop of its own.
    QTimer::singleShot(0, this, [this, id] {
        // Photographers keep their pictures under the Pictures folder; start there.
        QString start = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        if (!QDir(start).exists()) start = QDir::homePath();
        const QString chosen = QFileDialog::getExistingDirectory(
            dialog_parent_, QString(), start, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
        picking_ = false;
        Q_EMIT replied(id, true,
                       chosen.isEmpty() ? QStringLiteral("null") : to_text(Json(chosen.toStdString())));
    });
}

}  // namespace norvelle::shell

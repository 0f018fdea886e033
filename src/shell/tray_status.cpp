/*
 * Turns the intake's status and the latest run summary into the tray's tooltip, icon and
 * notifications. An accepted event replaces one of the two remembered values, and the display is
 * then worked out from both, so either may arrive first. The class also remembers the last tooltip
 * and what it has announced, which keeps repeated events quiet.
 */
#include "tray_status.hpp"

#include <fmt/format.h>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "base/log.hpp"
#include "identity.hpp"

namespace norvelle::shell {

namespace {

std::uint64_t count(const Json& summary, const char* key) {
    const auto it = summary.find(key);
    // A missing key or another type counts as 0 instead of throwing. That includes a positive
    // number stored as a signed integer, so senders must store counts as unsigned.
    return it != summary.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string text(const Json& summary, const char* key) {
    const auto it = summary.find(key);
    return it != summary.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string state_line(const Json& summary) {
    const std::string state = text(summary, "state");
    if (state == "failing") {
        const std::string reason = text(summary, "reason");
        return reason.empty() ? "転送できません" : "転送できません: " + reason;
    }
    if (state == "waiting") return fmt::format("{} 枚待機中", count(summary, "waiting"));
    if (state == "off") return "転送オフ";
    // Also the answer for a missing or unknown state, so a new state needs its own branch above.
    return "すべて転送済み";
}

}  // namespace

TrayView tray_view(const std::string& status, const std::optional<Json>& summary) {
    TrayView view{QString::fromUtf8(kTrayTooltip)};
    // A stopped intake shows the fixed tooltip alone, even while the last run's summary is still
    // held.
    if (status == "stopped" || !summary || !summary->is_object()) return view;
    const Json& s = *summary;
    // A tooltip is cut by the desktop, not by us: the reason stays whole.
    const std::string lines = fmt::format("\n{}\n受信 {} · 転送済み {} · 待機中 {} · 未転送 {} · 再送中 {}",
                                          state_line(s), count(s, "received"), count(s, "sent"),
                                          count(s, "waiting"), count(s, "not_sent"), count(s, "failing"));
    view.tooltip += QString::fromStdString(lines);
    view.failing = text(s, "state") == "failing";
    return view;
}

QIcon failing_icon(const QIcon& icon) {
    QIcon out;
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap = icon.pixmap(side, side);
        if (pixmap.isNull()) {
            // Without a picture for this size the mark is drawn on an empty ground, so a failure
            // still shows.
            pixmap = QPixmap(side, side);
            pixmap.fill(Qt::transparent);
        }
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Everything in the mark scales with d. A 32 pixel square gives d = 17.6, so the circle's
        // box starts at 14.4 both ways and ends in the bottom right corner.
        const qreal d = pixmap.width() * 0.55;
        const QRectF mark(pixmap.width() - d, pixmap.height() - d, d, d);
        p.setPen(QPen(QColor(0x0f, 0x0f, 0x0f), d * 0.08));
        p.setBrush(QColor(0xff, 0x4f, 0x4f));
        p.drawEllipse(mark);
        // An exclamation mark: a bar and a dot.
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        const qreal w = d * 0.14;
        p.drawRoundedRect(QRectF(mark.center().x() - w / 2, mark.top() + d * 0.2, w, d * 0.38), w / 2, w / 2);
        p.drawEllipse(QPointF(mark.center().x(), mark.top() + d * 0.75), w * 0.6, w * 0.6);
        p.end();
        out.addPixmap(pixmap);
    }
    return out;
}

// The failing icon is drawn from the member because the parameter has been moved from by then;
// normal_ must therefore be declared before failing_.
TrayStatus::TrayStatus(QSystemTrayIcon& tray, QIcon normal)
    : tray_(tray), normal_(std::move(normal)), failing_(failing_icon(normal_)), tooltip_(kTrayTooltip) {}

void TrayStatus::on_event(const std::string& name, const Json& payload) {
    if (name == "server-status-changed" && payload.is_string()) {
        status_ = payload.get<std::string>();
    } else if (name == kRunSummaryEvent && payload.is_object()) {
        summary_ = payload;
    } else {
        // A known event with the wrong payload type is dropped too, leaving the last good value in
        // place.
        return;
    }
    show();
}

void TrayStatus::show() {
    auto logger = log::get("norvelle::shell");
    const TrayView view = tray_view(status_, summary_);
    // Comparing the text covers the icon as well: the failing state has its own line, so entering
    // or leaving it changes the tooltip.
    if (view.tooltip != tooltip_) {
        tooltip_ = view.tooltip;
        tray_.setToolTip(view.tooltip);
        tray_.setIcon(view.failing ? failing_ : normal_);
        QString line = view.tooltip;
        logger->info("tray tooltip: {}", line.replace(QLatin1Char('\n'), QLatin1String(" | ")).toStdString());
    }

    // One notification as forwarding starts failing, one as it works again in
    // the same run; a new run, a stop or forwarding switched off tell nothing.
    const std::uint64_t run = summary_ ? count(*summary_, "run") : 0;
    // A failure already announced in run 1 must not silence one in run 2.
    if (run != told_run_) {
        told_run_ = run;
        told_failing_ = false;
    }
    if (status_ == "stopped" || !summary_) return;
    const std::string state = text(*summary_, "state");
    std::string title, body;
    // Within one run, the states failing, failing, waiting give one warning and one recovery
    // message.
    if (state == "failing" && !told_failing_) {
        told_failing_ = true;
        title = kFailingTitle;
        body = fmt::format(kFailingBody, text(*summary_, "reason"));
    } else if (told_failing_ && (state == "all_sent" || state == "waiting")) {
        told_failing_ = false;
        title = kRecoveredTitle;
        body = fmt::format(kRecoveredBody, count(*summary_, "waiting"));
    } else {
        // Forgetting the failure here means failing, off, all_sent brings no recovery message,
        // while failing, off, failing warns again.
        if (state == "off") told_failing_ = false;
        return;
    }
    logger->info("tray notification: {}: {}", title, body);
    tray_.showMessage(QString::fromStdString(title), QString::fromStdString(body),
                      title == kFailingTitle ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
}

}  // namespace norvelle::shell

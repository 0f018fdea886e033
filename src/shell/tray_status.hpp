#pragma once
// The tray follows the forwarding of the running intake: its tooltip says the
// state and the run's counts under the fixed first line, its icon gets a red
// mark while forwarding fails, and one notification says when forwarding
// starts failing and one when it works again (never one per picture).
#include <QIcon>
#include <QString>
#include <optional>
#include <string>

#include "app/core.hpp"

class QSystemTrayIcon;

namespace norvelle::shell {

inline constexpr const char* kFailingTitle = "転送できません";
inline constexpr const char* kFailingBody = "写真を転送先に送れません。再送を続けています: {}";
inline constexpr const char* kRecoveredTitle = "転送を再開しました";
inline constexpr const char* kRecoveredBody = "転送先に送れるようになりました（待機中 {} 枚）";

// What the tray shows for an intake status ("running", "stopped", "error")
// and the run's counts (run-summary-changed; none before the first).
struct TrayView {
    QString tooltip;
    bool failing = false;
};
TrayView tray_view(const std::string& status, const std::optional<Json>& summary);

// The app icon with a red warning mark in its lower right corner.
QIcon failing_icon(const QIcon& icon);

// Lives on the GUI thread; fed with the core's events there.
class TrayStatus {
  public:
    TrayStatus(QSystemTrayIcon& tray, QIcon normal);
    void on_event(const std::string& name, const Json& payload);

  private:
    void show();

    QSystemTrayIcon& tray_;
    const QIcon normal_;
    const QIcon failing_;
    std::string status_ = "stopped";
    std::optional<Json> summary_;
    // The state last told by a notification, within its run.
    bool told_failing_ = false;
    std::uint64_t told_run_ = 0;
    QString tooltip_;
};

}  // namespace norvelle::shell

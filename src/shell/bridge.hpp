#pragma once
// The page's one way into the core, published on the web channel as "norvelle".
//   invoke(id, command, argsJson)  runs a command on the core's runtime; the
//                                  answer comes back as replied(id, ok, json)
//   pickFolder(id)                 the system folder picker; replied(id, true,
//                                  "\"path\"" or "null")
//   event(name, payloadJson)       the core's events
// Slots run on the GUI thread and return at once; results and events are
// handed back to the GUI thread before they reach the page.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/core.hpp"

namespace norvelle::shell {

class Bridge : public QObject {
    Q_OBJECT
  public:
    Bridge(Core* core, QObject* parent = nullptr) : QObject(parent), core_(core) {}
    using QObject::event;
    void set_core(Core* core) { core_ = core; }
    // The window the folder picker belongs to.
    void set_dialog_parent(QWidget* parent) { dialog_parent_ = parent; }

    // Thread-safe: may be called from any thread.
    void post_event(const QString& name, const QString& payload_json);

  public Q_SLOTS:
    void invoke(int id, const QString& command, const QString& args_json);
    void pickFolder(int id);

  Q_SIGNALS:
    // (The page knows the signal as "event"; QObject's event handler stays as it is.)
    void replied(int id, bool ok, const QString& payload_json);
    void event(const QString& name, const QString& payload_json);

  private:
    void post_reply(int id, bool ok, const QString& payload_json);

    Core* core_;
    QPointer<QWidget> dialog_parent_;
    bool picking_ = false;
};

}  // namespace norvelle::shell

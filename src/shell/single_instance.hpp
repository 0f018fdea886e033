#pragma once
// One program per user. The first start holds a lock file and listens on a
// local socket; a later start hands its working directory and arguments to it
// and ends. A lock left by a crashed process is taken over (the lock records
// the holder's process id, and a dead holder does not count). On Windows the
// later start also lends the running one its right to take the foreground, so
// that its window comes to the front (foreground.hpp).
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace norvelle::shell {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    enum class Role { First, HandedOver, Failed };

    explicit SingleInstance(QString key, QObject* parent = nullptr);

    // Either becomes the first instance (and starts listening) or hands the
    // working directory and arguments to the running one. Failed means a
    // holder exists but never answered; `error()` says why.
    Role claim(const QString& working_dir, const QStringList& arguments);
    QString error() const { return error_; }

  Q_SIGNALS:
    // A later start handed over; the payload is not used beyond logging.
    void handedOver(QString working_dir, QStringList arguments);

  private:
    void accept_connection();

    QString lock_path_;
    QString socket_name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    QString error_;
};

// Where the lock and the socket of `key` live for this user.
struct InstancePaths {
    QString lock_file;
    QString socket_name;
};
InstancePaths instance_paths(const QString& key);

}  // namespace norvelle::shell

#include "single_instance.hpp"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include "base/log.hpp"

#ifdef Q_OS_WIN
#include "foreground.hpp"
#endif

namespace norvelle::shell {

namespace {
// The hand-over message: a version byte, then the directory and arguments.
constexpr quint8 kHandOverVersion = 1;
constexpr char kAck = 'k';
// A first instance that is still starting (the keyring may be asking the user
// to unlock it) answers once its event loop runs; a later start waits this
// long for it before it gives up.
constexpr int kClaimPatienceMs = 60'000;
constexpr int kAnswerSliceMs = 500;
}  // namespace

InstancePaths instance_paths(const QString& key) {
#ifdef Q_OS_WIN
    // Local sockets are named pipes there, already private to the session.
    const QString user = qEnvironmentVariable("USERNAME");
    return {QDir::temp().filePath(key + "-" + user + ".lock"), key + "-" + user};
#else
    // The per-user runtime folder keeps two users (and tests with their own
    // runtime folders) apart; a full path makes the socket live there too.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    QDir().mkpath(dir);
    return {QDir(dir).filePath(key + ".lock"), QDir(dir).filePath(key + ".sock")};
#endif
}

SingleInstance::SingleInstance(QString key, QObject* parent) : QObject(parent) {
    const auto paths = instance_paths(key);
    lock_path_ = paths.lock_file;
    socket_name_ = paths.socket_name;
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (server_.hasPendingConnections()) accept_connection();
    });
}

SingleInstance::Role SingleInstance::claim(const QString& working_dir, const QStringList& arguments) {
    auto log = log::get("norvelle::shell");
    QElapsedTimer waited;
    waited.start();
    lock_ = std::make_unique<QLockFile>(lock_path_);
    // No age makes a lock stale: only a holder that no longer runs does.
    lock_->setStaleLockTime(0);
    while (true) {
        if (lock_->tryLock(0)) {
            // A socket file left by a crash would make listen() fail.
            QLocalServer::removeServer(socket_name_);
            server_.setSocketOptions(QLocalServer::UserAccessOption);
            if (!server_.listen(socket_name_)) {
                error_ = "cannot listen on " + socket_name_ + ": " + server_.errorString();
                return Role::Failed;
            }
            return Role::First;
        }
        QLocalSocket socket;
        socket.connectToServer(socket_name_);
        if (socket.waitForConnected(500)) {
#ifdef Q_OS_WIN
            // Before the hand-over arrives: the running instance brings its
            // window to the front with this start's foreground right.
            if (!lend_foreground_to_pipe_server(socket.socketDescriptor()))
                log->debug("Windows did not let the running instance take the foreground");
#endif
            QByteArray message;
            QDataStream out(&message, QIODevice::WriteOnly);
            out << kHandOverVersion << working_dir << arguments;
            QByteArray framed;
            QDataStream framer(&framed, QIODevice::WriteOnly);
            framer << message;
            socket.write(framed);
            socket.waitForBytesWritten(2000);
            // The first instance answers once it has taken the hand-over; the
            // same connection waits for that as long as it stays open.
            while (socket.state() == QLocalSocket::ConnectedState && waited.elapsed() <= kClaimPatienceMs) {
                if (!socket.waitForReadyRead(kAnswerSliceMs)) continue;
                if (socket.read(1) == QByteArray(1, kAck)) return Role::HandedOver;
                break;
            }
            log->warn("the running instance took the connection but did not answer");
        }
        if (waited.elapsed() > kClaimPatienceMs) {
            error_ = "another instance holds " + lock_path_ + " but does not answer on " + socket_name_;
            return Role::Failed;
        }
        QThread::msleep(100);
    }
}

void SingleInstance::accept_connection() {
    QLocalSocket* socket = server_.nextPendingConnection();
    if (!socket) return;
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // A hand-over is small; anything larger is not one of ours.
        constexpr qint64 kMaxMessage = 64 * 1024;
        if (socket->bytesAvailable() > kMaxMessage + 4) {
            socket->abort();
            return;
        }
        QDataStream in(socket);
        in.startTransaction();
        QByteArray message;
        in >> message;
        if (!in.commitTransaction()) return;  // wait for the rest
        QDataStream body(message);
        quint8 version = 0;
        QString dir;
        QStringList args;
        body >> version >> dir >> args;
        socket->write(QByteArray(1, kAck));
        socket->flush();
        socket->disconnectFromServer();
        if (version == kHandOverVersion && body.status() == QDataStream::Ok) Q_EMIT handedOver(dir, args);
    });
}

}  // namespace norvelle::shell

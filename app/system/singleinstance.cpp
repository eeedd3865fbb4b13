#include "system/singleinstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

const QByteArray showCommand = "show\n";

// Named pipes on Windows are visible to every session and /tmp on Linux to every user, so
// the name carries who runs the program and where: each user and each terminal-server
// session gets a copy of its own.
QString instanceKey(const QString &name)
{
    QByteArray identity = QDir::tempPath().toUtf8();
#ifdef Q_OS_WIN
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    identity += '\n' + qgetenv("USERDOMAIN") + '\\' + qgetenv("USERNAME") + '\n' + QByteArray::number(quint64(session));
#else
    identity += '\n' + QByteArray::number(quint64(::getuid()));
#endif
    return name + '-' + QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(16));
}

} // namespace

SingleInstance::SingleInstance(const QString &name, QObject *parent)
    : QObject(parent)
    , key(instanceKey(name))
    , lock(key, NamedLock::Session)
{
    server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
}

SingleInstance::~SingleInstance()
{
    server.close();
}

bool SingleInstance::claim()
{
    // The running copy may be between taking the lock and listening, or may just be ending
    // and give the lock up: keep trying both ways for a while.
    QDeadlineTimer deadline(3000);
    do {
        switch (lock.tryLock()) {
        case NamedLock::Locked:
            return true;
        case NamedLock::Unavailable:
        case NamedLock::HeldByStranger:
            // No lock can be had here at all: running unguarded beats not running.
            qWarning("No lock for %s; another copy of the program is not looked for", qPrintable(key));
            return true;
        case NamedLock::HeldElsewhere:
            if (askRunningCopyToShow())
                return false;
            break;
        case NamedLock::Judging:
            break;
        }
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    qWarning("Another copy of the program holds %s but does not answer", qPrintable(key));
    return false;
}

void SingleInstance::listen()
{
    if (!lock.isLocked() || server.isListening())
        return;
    // A socket left by a killed copy would make listening fail; the lock proves it is not in use.
    QLocalServer::removeServer(key);
    if (!server.listen(key))
        qWarning("A second start cannot reach this copy: %s", qPrintable(server.errorString()));
}

bool SingleInstance::askRunningCopyToShow()
{
#ifdef Q_OS_WIN
    // Windows lets only the process the user just started bring a window to the front;
    // hand that right on, to the running copy.
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    QLocalSocket socket;
    socket.connectToServer(key);
    if (!socket.waitForConnected(500))
        return false;
    socket.write(showCommand);
    if (!socket.waitForBytesWritten(1000))
        return false;
    // The running copy hangs up once it has read the request.
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(1000);
    return true;
}

void SingleInstance::acceptConnection()
{
    while (QLocalSocket *socket = server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine() && socket->bytesAvailable() < showCommand.size())
                return;
            if (socket->readLine(showCommand.size() + 1) == showCommand)
                emit showRequested();
            socket->disconnectFromServer();
        });
    }
}

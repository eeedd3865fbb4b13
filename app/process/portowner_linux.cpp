// Linux: the kernel's tables in /proc/net, the processes' descriptors in /proc/PID/fd.

#include "portowner.h"
#include "portowner_p.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace {

// Read at once: the kernel writes the table a page per read, and it lists every connection.
QByteArray readTable(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// IPv4 first: most listeners, adb's server among them, are there.
bool findListener(quint16 port, PortTable::Row *listener)
{
    return PortTable::findListener(readTable(QStringLiteral("/proc/net/tcp")), false, port, listener)
            || PortTable::findListener(readTable(QStringLiteral("/proc/net/tcp6")), true, port, listener);
}

QString userNameOf(uint uid)
{
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid_t(uid), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

} // namespace

PortOwner PortOwner::find(quint16 port, qint64 likelyProcessId)
{
    PortOwner owner;
    PortTable::Row listener;
    if (!findListener(port, &listener))
        return owner;
    owner.held = true;
    owner.user = userNameOf(listener.uid);

    QStringList candidates = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (likelyProcessId > 0)
        candidates.prepend(QString::number(likelyProcessId));
    for (const QString &candidate : qAsConst(candidates)) {
        bool isProcess = false;
        const qint64 pid = candidate.toLongLong(&isProcess);
        if (isProcess && socketsOf(pid).contains(listener.socketLink)) {
            owner.pid = pid;
            owner.program = executableOf(pid);
            break;
        }
    }
    return owner;
}

QString PortOwner::executableOf(qint64 processId)
{
    QString program = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(processId));
    // A program whose file was replaced since it started still names that path.
    program.remove(QRegularExpression(QStringLiteral(" \\(deleted\\)$")));
    return program;
}

// Reading /proc/net/tcp walks the kernel's whole table of connections, milliseconds a read
// on a machine with much memory. A bind is refused at once while anyone listens on the port,
// and a socket that is bound but never listened on takes nothing from anybody.
bool PortOwner::isListenedOn(quint16 port)
{
    sockaddr_in ipv4 = {};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 ipv6 = {};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    ipv6.sin6_addr = in6addr_loopback;
    for (const sockaddr *address : { reinterpret_cast<const sockaddr *>(&ipv4), reinterpret_cast<const sockaddr *>(&ipv6) }) {
        const int probe = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            continue;  // no IPv6 here
        const int on = 1;
        // Connections that linger after their listener has gone hold no port.
        ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (address->sa_family == AF_INET6)
            ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        const socklen_t length = address->sa_family == AF_INET ? sizeof ipv4 : sizeof ipv6;
        const bool refused = ::bind(probe, address, length) != 0 && errno == EADDRINUSE;
        ::close(probe);
        if (refused)
            return true;
    }
    return false;
}

bool PortOwner::end() const
{
    return pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0;
}

QList<QByteArray> PortOwner::socketsOf(qint64 processId)
{
    QList<QByteArray> sockets;
    const QString fdPath = QStringLiteral("/proc/%1/fd").arg(processId);
    // Another user's descriptors cannot be listed: none, passed over.
    for (const QString &descriptor : QDir(fdPath).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QByteArray target = QFile::encodeName(QFile::symLinkTarget(fdPath + '/' + descriptor));
        const int socket = target.indexOf("socket:[");
        if (socket >= 0)
            sockets.append(target.mid(socket));
    }
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

bool PortOwner::hasClient(quint16 port, qint64 processId)
{
    if (processId <= 0)
        return false;
    const QList<QByteArray> sockets = establishedSockets(readTable(QStringLiteral("/proc/net/tcp")), port)
            + establishedSockets(readTable(QStringLiteral("/proc/net/tcp6")), port);
    // Most checks find none: the process's descriptors are read only when there is one.
    if (sockets.isEmpty())
        return false;
    const QList<QByteArray> own = socketsOf(processId);
    return std::any_of(sockets.begin(), sockets.end(), [&own](const QByteArray &socket) { return own.contains(socket); });
}

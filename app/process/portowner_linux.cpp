// Linux: the kernel's tables in /proc/net, the processes' descriptors in /proc/PID/fd.

#include "process/portowner.h"
#include "process/portowner_p.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>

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

// Asks the kernel for its TCP sockets of one family in the given states (a mask of 1 << state)
// and gives each to `each`. Where a read of /proc/net/tcp formats a line for every connection,
// the kernel here walks only the table the states live in (the listeners' for TCP_LISTEN) and
// sends the matches alone. False: no answer (a kernel without sock_diag).
bool askSockets(int family, quint32 states, quint16 port, const std::function<void(const inet_diag_msg &)> &each)
{
    const int query = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (query < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message = {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = quint8(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    message.request.id.idiag_sport = htons(port);
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    bool answered = false;
    if (::sendto(query, &message, sizeof message, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) >= 0) {
        alignas(nlmsghdr) char answer[8192];
        for (bool done = false; !done;) {
            const ssize_t received = ::recv(query, answer, sizeof answer, 0);
            if (received <= 0)
                break;
            int left = int(received);
            for (auto *part = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(part, left); part = NLMSG_NEXT(part, left)) {
                if (part->nlmsg_type == NLMSG_DONE || part->nlmsg_type == NLMSG_ERROR) {
                    answered = part->nlmsg_type == NLMSG_DONE;
                    done = true;
                    break;
                }
                const auto *socket = static_cast<const inet_diag_msg *>(NLMSG_DATA(part));
                // Only the listeners' walk heeds the port: the others' matches are sorted here.
                if (ntohs(socket->id.idiag_sport) == port)
                    each(*socket);
            }
        }
    }
    ::close(query);
    return answered;
}

// 1 listening on the port on loopback or every address, 0 not, -1 no answer.
int askListeners(quint16 port, int family)
{
    bool listed = false;
    const bool answered = askSockets(family, 1u << 10 /* TCP_LISTEN */, port, [&](const inet_diag_msg &socket) {
        listed = listed || PortTable::isLoopbackOrAny(reinterpret_cast<const quint8 *>(socket.id.idiag_src), family == AF_INET6);
    });
    return answered ? int(listed) : -1;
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
// and a socket that is bound but never listened on takes nothing from anybody. A connection
// of this machine whose local end is the port refuses it too: the listeners alone, asked of
// the kernel, tell the two apart.
bool PortOwner::isListenedOn(quint16 port)
{
    const auto listed = [port] {
        const int ipv4 = askListeners(port, AF_INET);
        const int ipv6 = ipv4 == 1 ? 0 : askListeners(port, AF_INET6);
        if (ipv4 < 0 || ipv6 < 0) {
            PortTable::Row listener;
            return findListener(port, &listener);
        }
        return ipv4 == 1 || ipv6 == 1;
    };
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
            return listed();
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
    QList<QByteArray> sockets;
    const auto collect = [&sockets](const inet_diag_msg &socket) {
        sockets.append("socket:[" + QByteArray::number(socket.idiag_inode) + ']');
    };
    if (!askSockets(AF_INET, 1u << 1 /* TCP_ESTABLISHED */, port, collect)
            || !askSockets(AF_INET6, 1u << 1, port, collect)) {
        sockets = establishedSockets(readTable(QStringLiteral("/proc/net/tcp")), port)
                + establishedSockets(readTable(QStringLiteral("/proc/net/tcp6")), port);
    }
    // Most checks find none: the process's descriptors are read only when there is one.
    if (sockets.isEmpty())
        return false;
    const QList<QByteArray> own = socketsOf(processId);
    return std::any_of(sockets.begin(), sockets.end(), [&own](const QByteArray &socket) { return own.contains(socket); });
}

bool PortOwner::hasOutsideConnection(qint64 processId)
{
    if (processId <= 0)
        return false;
    const QList<QByteArray> sockets = outsideSockets(readTable(QStringLiteral("/proc/net/tcp")), false)
            + outsideSockets(readTable(QStringLiteral("/proc/net/tcp6")), true);
    if (sockets.isEmpty())
        return false;
    const QList<QByteArray> own = socketsOf(processId);
    return std::any_of(sockets.begin(), sockets.end(), [&own](const QByteArray &socket) { return own.contains(socket); });
}

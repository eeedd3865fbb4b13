#include "portowner.h"

#if defined(Q_OS_WIN)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <vector>
#elif defined(Q_OS_LINUX)
#include <QFile>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstring>
#endif

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <iterator>

namespace {

// A listener on another address leaves loopback free; one on every address does not.
bool isLoopbackOrAny(const quint8 *address, bool ipv6)
{
    if (!ipv6)
        return address[0] == 127 || (address[0] | address[1] | address[2] | address[3]) == 0;
    static const quint8 mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    if (std::equal(mapped, mapped + 12, address))
        return isLoopbackOrAny(address + 12, false);
    for (int i = 0; i < 15; ++i) {
        if (address[i] != 0)
            return false;
    }
    return address[15] <= 1;
}

// One line of Linux's /proc/net/tcp or tcp6.
struct TableRow {
    QByteArray localAddress;  // hex, as the kernel prints it
    quint16 localPort = 0;
    QByteArray state;         // "0A" listening, "01" established
    uint uid = 0;
    QByteArray socketLink;    // "socket:[INODE]", as a descriptor of its process reads
};

// sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
bool parseTableRow(const QByteArray &line, TableRow *row)
{
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 10)
        return false;
    const QList<QByteArray> local = fields.at(1).split(':');
    bool portOk = false;
    bool uidOk = false;
    row->localPort = quint16(local.size() == 2 ? local.at(1).toUInt(&portOk, 16) : 0);
    row->uid = fields.at(7).toUInt(&uidOk);
    if (!portOk || !uidOk || local.at(1).size() != 4)
        return false;
    row->localAddress = local.at(0);
    row->state = fields.at(3);
    row->socketLink = "socket:[" + fields.at(9) + ']';
    return true;
}

// Most lines are connections of other ports: passed over before they are split.
QByteArray portField(quint16 port)
{
    return ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + ' ';
}

} // namespace

QList<QByteArray> PortOwner::establishedSockets(const QByteArray &table, quint16 port)
{
    QList<QByteArray> sockets;
    const QByteArray field = portField(port);
    for (const QByteArray &line : table.split('\n')) {
        TableRow row;
        // The field may be the remote end's: only the parsed local port counts.
        if (line.contains(field) && line.contains(" 01 ") && parseTableRow(line, &row)
                && row.state == "01" && row.localPort == port)
            sockets.append(row.socketLink);
    }
    return sockets;
}

#if defined(Q_OS_WIN)

namespace {

// The table grows between the size query and the read when a program starts listening.
std::vector<DWORD> tcpTable(ULONG family, TCP_TABLE_CLASS tableClass)
{
    std::vector<DWORD> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const DWORD result = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE,
                                                   family, tableClass, 0);
        if (result == NO_ERROR && !table.empty())
            return table;
        if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR)
            break;
        table.assign(size / sizeof(DWORD) + 1, 0);
    }
    return {};
}

qint64 listenerProcess(quint16 port)
{
    const std::vector<DWORD> ipv4 = tcpTable(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
    if (!ipv4.empty()) {
        const auto *rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(ipv4.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID &row = rows->table[i];
            if (::ntohs(u_short(row.dwLocalPort)) == port
                    && isLoopbackOrAny(reinterpret_cast<const quint8 *>(&row.dwLocalAddr), false))
                return row.dwOwningPid;
        }
    }
    const std::vector<DWORD> ipv6 = tcpTable(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER);
    if (!ipv6.empty()) {
        const auto *rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(ipv6.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID &row = rows->table[i];
            if (::ntohs(u_short(row.dwLocalPort)) == port && isLoopbackOrAny(row.ucLocalAddr, true))
                return row.dwOwningPid;
        }
    }
    return -1;
}

QString imageOf(qint64 pid)
{
    QString path;
    if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid))) {
        wchar_t buffer[MAX_PATH * 4];
        DWORD length = DWORD(std::size(buffer));
        if (::QueryFullProcessImageNameW(process, 0, buffer, &length))
            path = QString::fromWCharArray(buffer, int(length));
        ::CloseHandle(process);
    }
    return path;
}

// A system process may refuse to be opened; the process list still names its file.
QString fileNameOf(qint64 pid)
{
    QString name;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return name;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == DWORD(pid)) {
            name = QString::fromWCharArray(entry.szExeFile);
            break;
        }
    }
    ::CloseHandle(snapshot);
    return name;
}

} // namespace

PortOwner PortOwner::find(quint16 port, qint64 likelyProcessId)
{
    Q_UNUSED(likelyProcessId);
    PortOwner owner;
    const qint64 pid = listenerProcess(port);
    if (pid < 0)
        return owner;
    owner.held = true;
    owner.pid = pid;
    owner.program = imageOf(pid);
    if (owner.program.isEmpty())
        owner.program = fileNameOf(pid);
    return owner;
}

bool PortOwner::isListenedOn(quint16 port)
{
    return listenerProcess(port) >= 0;
}

bool PortOwner::end() const
{
    if (pid <= 0)
        return false;
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (!process)
        return false;
    const bool ended = ::TerminateProcess(process, 1);
    ::CloseHandle(process);
    return ended;
}

QList<QByteArray> PortOwner::socketsOf(qint64 processId)
{
    Q_UNUSED(processId);
    return {};
}

bool PortOwner::hasClient(quint16 port, qint64 processId)
{
    if (processId <= 0)
        return false;
    // Wine's table names no owner (process id 0): a loopback peer is then taken as the client.
    const auto isClient = [&](DWORD state, DWORD localPort, DWORD owner, const quint8 *remote, bool ipv6) {
        return state == MIB_TCP_STATE_ESTAB && ::ntohs(u_short(localPort)) == port
                && (owner == DWORD(processId) || (owner == 0 && isLoopbackOrAny(remote, ipv6)));
    };
    const std::vector<DWORD> ipv4 = tcpTable(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS);
    if (!ipv4.empty()) {
        const auto *rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(ipv4.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID &row = rows->table[i];
            if (isClient(row.dwState, row.dwLocalPort, row.dwOwningPid,
                         reinterpret_cast<const quint8 *>(&row.dwRemoteAddr), false))
                return true;
        }
    }
    const std::vector<DWORD> ipv6 = tcpTable(AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS);
    if (!ipv6.empty()) {
        const auto *rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(ipv6.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID &row = rows->table[i];
            if (isClient(row.dwState, row.dwLocalPort, row.dwOwningPid, row.ucRemoteAddr, true))
                return true;
        }
    }
    return false;
}

#elif defined(Q_OS_LINUX)

namespace {

struct Listener {
    QByteArray socketLink;
    uint uid = 0;
};

// Parses a hexadecimal address of /proc/net/tcp*: 32-bit words, each printed in the
// machine's own byte order, so copying the words back gives the address's bytes.
bool readAddress(const QByteArray &hex, quint8 *address, int size)
{
    if (hex.size() != size * 2)
        return false;
    for (int word = 0; word < size / 4; ++word) {
        bool ok = false;
        const quint32 value = hex.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
        std::memcpy(address + word * 4, &value, 4);
    }
    return true;
}

// Read at once: the kernel writes the table a page per read, and it lists every connection.
QByteArray readTable(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool findListener(const QString &table, bool ipv6, quint16 port, Listener *listener)
{
    const QByteArray field = portField(port);
    for (const QByteArray &line : readTable(table).split('\n')) {
        TableRow row;
        quint8 address[16];
        if (!line.contains(field) || !line.contains(" 0A ") || !parseTableRow(line, &row)
                || row.state != "0A" || row.localPort != port // TCP_LISTEN
                || !readAddress(row.localAddress, address, ipv6 ? 16 : 4) || !isLoopbackOrAny(address, ipv6))
            continue;
        listener->socketLink = row.socketLink;
        listener->uid = row.uid;
        return true;
    }
    return false;
}

// IPv4 first: most listeners, adb's server among them, are there.
bool findListener(quint16 port, Listener *listener)
{
    return findListener(QStringLiteral("/proc/net/tcp"), false, port, listener)
            || findListener(QStringLiteral("/proc/net/tcp6"), true, port, listener);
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
    Listener listener;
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
            owner.program = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
            // A program whose file was replaced since it started still names that path.
            owner.program.remove(QRegularExpression(QStringLiteral(" \\(deleted\\)$")));
            break;
        }
    }
    return owner;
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

#else

PortOwner PortOwner::find(quint16 port, qint64 likelyProcessId)
{
    Q_UNUSED(port);
    Q_UNUSED(likelyProcessId);
    return PortOwner();
}

// Not known here: taken as held, so that nothing is set again for it at every check.
bool PortOwner::isListenedOn(quint16 port)
{
    Q_UNUSED(port);
    return true;
}

bool PortOwner::end() const
{
    return false;
}

QList<QByteArray> PortOwner::socketsOf(qint64 processId)
{
    Q_UNUSED(processId);
    return {};
}

bool PortOwner::hasClient(quint16 port, qint64 processId)
{
    Q_UNUSED(port);
    Q_UNUSED(processId);
    return false;
}

#endif

QString PortOwner::displayName() const
{
    if (!program.isEmpty())
        return QFileInfo(program).fileName();
    if (pid > 0)
        return QStringLiteral("PID %1").arg(pid);
    return user;
}

QString PortOwner::folderAndName() const
{
    if (program.isEmpty())
        return displayName();
    const QFileInfo file(program);
    return QDir::toNativeSeparators(file.dir().dirName() + QLatin1Char('/') + file.fileName());
}

bool PortOwner::runs(const QString &path) const
{
    // Two paths to no file at all would compare equal.
    return !program.isEmpty() && QFileInfo::exists(path) && QFileInfo(program) == QFileInfo(path);
}

// Windows: the system's TCP tables with their owning processes (GetExtendedTcpTable).

#include "process/portowner.h"
#include "process/portowner_p.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <cstring>
#include <iterator>
#include <vector>

namespace {

// The table grows between the size query and the read when a program starts listening.
std::vector<DWORD> tcpTable(ULONG family, TCP_TABLE_CLASS tableClass)
{
    std::vector<DWORD> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The first pass hands over no buffer and a size of 0, so the call fails with
        // ERROR_INSUFFICIENT_BUFFER and writes the needed size. Each later pass reads into a
        // buffer of the size last reported; if the table has outgrown it, the new size is used for
        // another try.
        const DWORD result = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE,
                                                   family, tableClass, 0);
        if (result == NO_ERROR && !table.empty())
            return table;
        if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR)
            break;
        // Rounded up to whole DWORDs, so the buffer is never smaller than size: 30 bytes give 30 /
        // 4 + 1 = 8 elements, or 32 bytes.
        table.assign(size / sizeof(DWORD) + 1, 0);
    }
    // Reached after another error or five tries without a table; tcpRows() then adds no rows for
    // that family.
    return {};
}

// A row of either family's table, addresses as bytes.
struct TcpRow {
    bool ipv6 = false;
    // In network byte order; an IPv4 address fills the first four bytes and leaves the rest zero,
    // so ipv6 must go along with the address to the PortTable checks.
    quint8 local[16] = {};
    quint8 remote[16] = {};
    quint16 localPort = 0;
    DWORD state = 0;
    DWORD owner = 0;
};

// IPv4 first: most listeners, adb's server among them, are there.
std::vector<TcpRow> tcpRows(TCP_TABLE_CLASS tableClass)
{
    std::vector<TcpRow> rows;
    const std::vector<DWORD> ipv4 = tcpTable(AF_INET, tableClass);
    if (!ipv4.empty()) {
        const auto *table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(ipv4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID &entry = table->table[i];
            TcpRow row;
            std::memcpy(row.local, &entry.dwLocalAddr, 4);
            std::memcpy(row.remote, &entry.dwRemoteAddr, 4);
            // The port sits in the low 16 bits in network order. Port 5037 is 0x13AD, read here as
            // 0xAD13 on a little-endian machine, and ntohs() turns it back.
            row.localPort = ::ntohs(u_short(entry.dwLocalPort));
            row.state = entry.dwState;
            row.owner = entry.dwOwningPid;
            rows.push_back(row);
        }
    }
    const std::vector<DWORD> ipv6 = tcpTable(AF_INET6, tableClass);
    if (!ipv6.empty()) {
        const auto *table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(ipv6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID &entry = table->table[i];
            TcpRow row;
            row.ipv6 = true;
            std::memcpy(row.local, entry.ucLocalAddr, 16);
            std::memcpy(row.remote, entry.ucRemoteAddr, 16);
            row.localPort = ::ntohs(u_short(entry.dwLocalPort));
            row.state = entry.dwState;
            row.owner = entry.dwOwningPid;
            rows.push_back(row);
        }
    }
    return rows;
}

// The first matching listener wins, in the order of tcpRows(). The result is -1 when there is
// none, so callers test the sign: 0 still counts as an owner.
qint64 listenerProcess(quint16 port)
{
    for (const TcpRow &row : tcpRows(TCP_TABLE_OWNER_PID_LISTENER)) {
        if (row.localPort == port && PortTable::isLoopbackOrAny(row.local, row.ipv6))
            return row.owner;
    }
    return -1;
}

QString imageOf(qint64 pid)
{
    QString path;
    if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid))) {
        wchar_t buffer[MAX_PATH * 4];
        // Counted in characters, not bytes: the buffer's room on the way in, the path's length
        // without its final NUL on the way out.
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
    // Process32FirstW fails unless the structure's size is set beforehand.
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
    // Set before the name is looked up: the port counts as held even when both lookups leave
    // program empty.
    owner.held = true;
    owner.pid = pid;
    owner.program = imageOf(pid);
    // This fallback yields a bare file name, while imageOf() gives a full path.
    if (owner.program.isEmpty())
        owner.program = fileNameOf(pid);
    return owner;
}

bool PortOwner::isListenedOn(quint16 port)
{
    return listenerProcess(port) >= 0;
}

QString PortOwner::executableOf(qint64 processId)
{
    if (processId <= 0)
        return QString();
    // A process that ended stays open while anyone holds a handle to it: only a live one counts.
    bool running = false;
    if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(processId))) {
        DWORD exitCode = 0;
        running = ::GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE;
        ::CloseHandle(process);
    }
    return running ? imageOf(processId) : QString();
}

bool PortOwner::end() const
{
    if (pid <= 0)
        return false;
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (!process)
        return false;
    // Termination is asynchronous: true means that it was started, so the process may still hold
    // its port for a moment after this returns.
    const bool ended = ::TerminateProcess(process, 1);
    ::CloseHandle(process);
    return ended;
}

QList<QByteArray> PortOwner::socketsOf(qint64 processId)
{
    Q_UNUSED(processId);
    return {};
}

// A loopback connection has a row for each end. Matching the local port picks the end at the port
// itself, so processId is the process that serves the port, not its client.
bool PortOwner::hasClient(quint16 port, qint64 processId)
{
    if (processId <= 0)
        return false;
    for (const TcpRow &row : tcpRows(TCP_TABLE_OWNER_PID_CONNECTIONS)) {
        // Wine's table names no owner (process id 0): a loopback peer is then taken as the client.
        if (row.state == MIB_TCP_STATE_ESTAB && row.localPort == port
                && (row.owner == DWORD(processId)
                    || (row.owner == 0 && PortTable::isLoopbackOrAny(row.remote, row.ipv6))))
            return true;
    }
    return false;
}

bool PortOwner::hasOutsideConnection(qint64 processId)
{
    if (processId <= 0)
        return false;
    for (const TcpRow &row : tcpRows(TCP_TABLE_OWNER_PID_CONNECTIONS)) {
        // The remote end decides: a process whose established connections all stay on loopback or
        // in private ranges gives false.
        if (row.state == MIB_TCP_STATE_ESTAB && row.owner == DWORD(processId) && PortTable::isOutside(row.remote, row.ipv6))
            return true;
    }
    return false;
}

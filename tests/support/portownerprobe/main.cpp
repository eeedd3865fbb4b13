// Says who listens on a loopback TCP port as the program's PortOwner sees it, for the
// checks under wine: "PID PARENT-PID PATH" and exit code 0, or "free" and exit code 1.
// With "--pid-of NAME" it prints the process id of a running program of that file name
// (wine has no tasklist), or nothing and exit code 1. With "--client PORT PID" it says
// whether a client is connected to that process's listener on the port: "client" and exit
// code 0, or "none" and exit code 1.

#include "process/portowner.h"

#include <QByteArray>
#include <QPair>
#include <QString>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The first process that the test accepts: its id and its parent's, or zeros.
template<typename Test>
QPair<qint64, qint64> findProcess(Test test)
{
    QPair<qint64, qint64> found(0, 0);
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (test(entry)) {
            found = qMakePair(qint64(entry.th32ProcessID), qint64(entry.th32ParentProcessID));
            break;
        }
    }
    ::CloseHandle(snapshot);
    return found;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && QByteArray(argv[1]) == "--pid-of") {
        const QString name = QString::fromLocal8Bit(argv[2]);
        const qint64 pid = findProcess([&](const PROCESSENTRY32W &entry) {
            return QString::fromWCharArray(entry.szExeFile).compare(name, Qt::CaseInsensitive) == 0;
        }).first;
        if (pid == 0)
            return 1;
        std::printf("%lld\n", pid);
        return 0;
    }
    if (argc == 4 && QByteArray(argv[1]) == "--client") {
        const bool client = PortOwner::hasClient(quint16(std::atoi(argv[2])), std::atoll(argv[3]));
        std::fputs(client ? "client\n" : "none\n", stdout);
        return client ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT | --pid-of NAME | --client PORT PID\n", argv[0]);
        return 2;
    }
    const PortOwner owner = PortOwner::find(quint16(std::atoi(argv[1])));
    if (!owner.isHeld()) {
        std::printf("free\n");
        return 1;
    }
    const qint64 pid = owner.processId();
    const qint64 parent = findProcess([&](const PROCESSENTRY32W &entry) {
        return entry.th32ProcessID == DWORD(pid);
    }).second;
    std::printf("%lld %lld %s\n", pid, parent,
                owner.executable().toUtf8().constData());
    return 0;
}

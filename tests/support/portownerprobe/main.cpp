// Says who listens on a loopback TCP port as the program's PortOwner sees it, for the
// checks under wine: "PID PARENT-PID PATH" and exit code 0, or "free" and exit code 1.

#include "process/portowner.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

namespace {

qint64 parentOf(qint64 pid)
{
    qint64 parent = 0;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return parent;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == DWORD(pid))
            parent = entry.th32ParentProcessID;
    }
    ::CloseHandle(snapshot);
    return parent;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    const PortOwner owner = PortOwner::find(quint16(std::atoi(argv[1])));
    if (!owner.isHeld()) {
        std::printf("free\n");
        return 1;
    }
    std::printf("%lld %lld %s\n", owner.processId(), parentOf(owner.processId()),
                owner.executable().toUtf8().constData());
    return 0;
}

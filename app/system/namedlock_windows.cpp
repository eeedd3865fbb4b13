#include "system/namedlock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <iterator>

#include <windows.h>

namespace {

// Where the copy that holds a machine lock records its process id, one empty file named
// after it, for every user to read: %ProgramData%\TernilInternet.
QString recordFolder()
{
    const QString shared = qEnvironmentVariable("ProgramData");
    return shared.isEmpty() ? QString() : QDir::fromNativeSeparators(shared) + QStringLiteral("/TernilInternet");
}

QString errorText(const char *call)
{
    return QStringLiteral("%1: ошибка %2").arg(QLatin1String(call)).arg(::GetLastError());
}

// The program that a process runs, if this user may see it; empty otherwise.
QString programOf(DWORD pid, bool *exists)
{
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    *exists = process || ::GetLastError() == ERROR_ACCESS_DENIED;
    if (!process)
        return QString();
    wchar_t path[MAX_PATH * 2];
    DWORD size = DWORD(std::size(path));
    QString program;
    DWORD code = 0;
    if (::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE)
        *exists = false;
    else if (::QueryFullProcessImageNameW(process, 0, path, &size))
        program = QString::fromWCharArray(path, int(size));
    ::CloseHandle(process);
    return program;
}

} // namespace

NamedLock::~NamedLock()
{
    if (!record.isEmpty())
        QFile::remove(record);
    if (handle)
        CloseHandle(handle);
}

NamedLock::Result NamedLock::tryLock()
{
    if (locked)
        return Locked;
    lastDetails.clear();
    // The mutex lives as long as a handle to it is open; its mere existence is the lock.
    const QString object = (scope == Machine ? QStringLiteral("Global\\") : QStringLiteral("Local\\")) + name;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t *>(object.utf16()));
    const DWORD error = GetLastError();
    if (!mutex) {
        lastDetails = errorText("CreateMutex");
        // Another user's mutex is not ours to open: access is denied, and it is held all the
        // same. An object of another type under the name is nobody's lock of ours.
        if (scope == Machine && error == ERROR_ACCESS_DENIED)
            return judgeHolder();
        if (scope == Machine && error == ERROR_INVALID_HANDLE) {
            lastDetails = QStringLiteral("под именем %1 стоит объект другого типа").arg(object);
            return HeldByStranger;
        }
        return error == ERROR_ACCESS_DENIED ? HeldElsewhere : Unavailable;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return scope == Machine ? judgeHolder() : HeldElsewhere;
    }
    handle = mutex;
    locked = true;
    if (scope == Machine)
        recordHolder();
    return Locked;
}

void NamedLock::recordHolder()
{
    const QString folder = recordFolder();
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return;
    QFile file(folder + QStringLiteral("/%1.%2").arg(name).arg(::GetCurrentProcessId()));
    if (file.open(QIODevice::WriteOnly))
        record = file.fileName();
}

// The mutex is taken: by a copy of this program only if one of the processes recorded as
// holders still runs this program (or runs, and is another user's, whose program this
// user may not see).
NamedLock::Result NamedLock::judgeHolder()
{
    const QString folder = recordFolder();
    const QString ownProgram = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QStringList records = folder.isEmpty() ? QStringList()
                                                 : QDir(folder).entryList({ name + QStringLiteral(".*") }, QDir::Files);
    for (const QString &entry : records) {
        bool ok = false;
        const DWORD pid = entry.mid(name.size() + 1).toULong(&ok);
        if (!ok || pid == 0)
            continue;
        bool exists = false;
        const QString program = programOf(pid, &exists);
        if (!exists)
            continue;
        if (program.isEmpty() || QFileInfo(program).fileName().compare(ownProgram, Qt::CaseInsensitive) == 0) {
            lastDetails = QStringLiteral("PID %1, программа %2").arg(pid).arg(program.isEmpty() ? ownProgram : program);
            return HeldElsewhere;
        }
    }
    lastDetails = QStringLiteral("мьютекс %1 держит программа, не записавшая себя в %2").arg(name, folder);
    return HeldByStranger;
}

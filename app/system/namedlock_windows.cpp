#include "system/namedlock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <iterator>

#include <windows.h>

namespace {

// Where the copy that holds a machine lock records its process, one empty file named after
// it, for every user to read: %ProgramData%\TernilInternet.
QString recordFolder()
{
    const QString shared = qEnvironmentVariable("ProgramData");
    return shared.isEmpty() ? QString() : QDir::fromNativeSeparators(shared) + QStringLiteral("/TernilInternet");
}

QString errorText(const char *call)
{
    return QStringLiteral("%1: ошибка %2").arg(QLatin1String(call)).arg(::GetLastError());
}

// What this user may see of a process: whether it runs, when it started (0: not told) and
// its program (empty: not told).
struct ProcessFacts {
    bool running = false;
    quint64 started = 0;
    QString program;
};

ProcessFacts factsOf(DWORD pid)
{
    ProcessFacts facts;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    facts.running = process || ::GetLastError() == ERROR_ACCESS_DENIED;
    if (!process)
        return facts;
    DWORD code = 0;
    if (::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) {
        facts.running = false;
    } else {
        FILETIME created {};
        FILETIME exited {};
        FILETIME kernel {};
        FILETIME user {};
        if (::GetProcessTimes(process, &created, &exited, &kernel, &user))
            facts.started = (quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        wchar_t path[MAX_PATH * 2];
        DWORD size = DWORD(std::size(path));
        if (::QueryFullProcessImageNameW(process, 0, path, &size))
            facts.program = QString::fromWCharArray(path, int(size));
    }
    ::CloseHandle(process);
    return facts;
}

} // namespace

// The mutex goes first and the record after it: whoever finds the mutex finds its record.
NamedLock::~NamedLock()
{
    if (handle)
        CloseHandle(handle);
    if (!record.isEmpty())
        QFile::remove(record);
}

NamedLock::Result NamedLock::tryLock()
{
    if (locked)
        return Locked;
    lastDetails.clear();
    // The mutex lives as long as a handle to it is open; its mere existence is the lock.
    const QString object = (scope == Machine ? QStringLiteral("Global\\") : QStringLiteral("Local\\")) + name;
    const auto objectName = reinterpret_cast<const wchar_t *>(object.utf16());
    if (scope == Machine) {
        // Looked at before anything is recorded: a copy that finds it held leaves no record.
        const HANDLE existing = OpenMutexW(SYNCHRONIZE, FALSE, objectName);
        const DWORD error = GetLastError();
        if (existing) {
            CloseHandle(existing);
            return judgeHolder();
        }
        // Another user's mutex is not ours to open: access is denied, and it is held all the
        // same. An object of another type under the name is nobody's lock of ours.
        if (error == ERROR_ACCESS_DENIED)
            return judgeHolder();
        if (error == ERROR_INVALID_HANDLE) {
            lastDetails = QStringLiteral("под именем %1 стоит объект другого типа").arg(object);
            return HeldByStranger;
        }
        // The record comes before the mutex, so that no one finds the mutex without it.
        recordHolder();
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, objectName);
    const DWORD error = GetLastError();
    if (!mutex || error == ERROR_ALREADY_EXISTS) {
        lastDetails = errorText("CreateMutex");
        if (mutex)
            CloseHandle(mutex);
        // Another copy came first after all: this one holds nothing.
        if (!record.isEmpty())
            QFile::remove(record);
        record.clear();
        if (mutex)
            return scope == Machine ? judgeHolder() : HeldElsewhere;
        if (scope == Machine && error == ERROR_ACCESS_DENIED)
            return judgeHolder();
        if (scope == Machine && error == ERROR_INVALID_HANDLE) {
            lastDetails = QStringLiteral("под именем %1 стоит объект другого типа").arg(object);
            return HeldByStranger;
        }
        return error == ERROR_ACCESS_DENIED ? HeldElsewhere : Unavailable;
    }
    handle = mutex;
    locked = true;
    return Locked;
}

void NamedLock::recordHolder()
{
    const QString folder = recordFolder();
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return;
    const DWORD pid = ::GetCurrentProcessId();
    const quint64 started = factsOf(pid).started;
    const QString entry = started ? QStringLiteral("/%1.%2.%3").arg(name).arg(pid).arg(started)
                                  : QStringLiteral("/%1.%2").arg(name).arg(pid);
    QFile file(folder + entry);
    if (file.open(QIODevice::WriteOnly))
        record = file.fileName();
}

// The mutex is taken: by a copy of this program only if one of the processes recorded as
// holders still runs this program (or runs, and is another user's, whose program this
// user may not see). Records of processes that have ended go.
NamedLock::Result NamedLock::judgeHolder()
{
    const QString folder = recordFolder();
    const QString ownProgram = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QStringList entries = folder.isEmpty() ? QStringList()
                                                 : QDir(folder).entryList({ name + QStringLiteral(".*") }, QDir::Files);
    for (const QString &entry : entries) {
        const HolderRecord holder = HolderRecord::parse(entry, name);
        if (holder.pid == 0)
            continue;
        const ProcessFacts facts = factsOf(holder.pid);
        if (holder.isStale(facts.running, facts.started)) {
            // Another user's stale record may not be ours to remove: it is passed over all the same.
            QFile::remove(folder + QLatin1Char('/') + entry);
            continue;
        }
        if (facts.program.isEmpty()) {
            lastDetails = QStringLiteral("PID %1, программа не определена").arg(holder.pid);
            return HeldElsewhere;
        }
        if (QFileInfo(facts.program).fileName().compare(ownProgram, Qt::CaseInsensitive) == 0) {
            lastDetails = QStringLiteral("PID %1, программа %2").arg(holder.pid).arg(facts.program);
            return HeldElsewhere;
        }
    }
    lastDetails = QStringLiteral("мьютекс %1 держит программа, не записавшая себя в %2").arg(name, folder);
    return HeldByStranger;
}

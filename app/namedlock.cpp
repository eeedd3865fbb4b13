#include "namedlock.h"

#include <QDir>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

NamedLock::NamedLock(const QString &name, Scope scope)
    : name(name)
    , scope(scope)
{
}

#ifdef Q_OS_WIN

NamedLock::~NamedLock()
{
    if (handle)
        CloseHandle(handle);
}

NamedLock::Result NamedLock::tryLock()
{
    if (locked)
        return Locked;
    // The mutex lives as long as a handle to it is open; its mere existence is the lock.
    const QString object = (scope == Machine ? QStringLiteral("Global\\") : QStringLiteral("Local\\")) + name;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t *>(object.utf16()));
    // Another user's mutex is not ours to open: access is denied, and it is held all the same.
    if (!mutex)
        return GetLastError() == ERROR_ACCESS_DENIED ? HeldElsewhere : Unavailable;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return HeldElsewhere;
    }
    handle = mutex;
    locked = true;
    return Locked;
}

#else

NamedLock::~NamedLock()
{
    if (fd >= 0)
        ::close(fd);
}

NamedLock::Result NamedLock::tryLock()
{
    if (locked)
        return Locked;
    if (fd < 0) {
        // Every user must reach the machine's lock, so it is not in a per-user TMPDIR.
        const QString directory = scope == Machine ? QStringLiteral("/tmp") : QDir::tempPath();
        const QByteArray path = QFile::encodeName(directory + QLatin1Char('/') + name + QStringLiteral(".lock"));
        // flock() needs no write access, so a file made by another user serves as well. It is
        // opened before it is created: a sticky /tmp refuses O_CREAT on a file someone else owns.
        // The descriptor must not reach children, or the adb server would keep the lock.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
        for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
            fd = ::open(path.constData(), flags);
            if (fd < 0 && errno == ENOENT)
                fd = ::open(path.constData(), flags | O_CREAT | O_EXCL, 0644);
            if (fd < 0 && errno != EEXIST && errno != ENOENT)
                return Unavailable;
        }
        if (fd < 0)
            return Unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        locked = true;
        return Locked;
    }
    return errno == EWOULDBLOCK ? HeldElsewhere : Unavailable;
}

#endif

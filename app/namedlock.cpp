#include "namedlock.h"

#include <QDir>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QFile>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

namespace {

// The folder if it is this user's alone; -1 otherwise. A folder of that name that someone
// else made (in the shared /tmp, say) is never used.
int openOwnFolder(const QString &path, bool create)
{
    const QByteArray name = QFile::encodeName(path);
    if (create && ::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The session's runtime folder, or one of this user's own in the temporary directory:
// nobody else can reach a lock there, let alone hold it.
int openSessionFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const int fd = runtime.isEmpty() ? -1 : openOwnFolder(runtime, false);
    return fd >= 0 ? fd : openOwnFolder(QDir::tempPath() + QStringLiteral("/ternil-%1").arg(::geteuid()), true);
}

} // namespace

NamedLock::~NamedLock()
{
    if (fd >= 0)
        ::close(fd);
}

NamedLock::Result NamedLock::tryLock()
{
    if (locked)
        return Locked;
    return scope == Machine ? bindMachineName() : lockSessionFile();
}

// A name in the abstract socket namespace: no file that another user could plant, hold
// or make unreadable, and the kernel lets the name go with its holder. The socket is
// only bound, never listened on; it must not reach children, or the adb server would
// keep the claim.
NamedLock::Result NamedLock::bindMachineName()
{
    const QByteArray bytes = name.toUtf8();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (bytes.size() >= int(sizeof address.sun_path))
        return Unavailable;
    std::memcpy(address.sun_path + 1, bytes.constData(), size_t(bytes.size()));
    const int claim = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (claim < 0)
        return Unavailable;
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(bytes.size()));
    if (::bind(claim, reinterpret_cast<const sockaddr *>(&address), length) == 0) {
        fd = claim;
        locked = true;
        return Locked;
    }
    const int error = errno;
    ::close(claim);
    return error == EADDRINUSE ? HeldElsewhere : Unavailable;
}

NamedLock::Result NamedLock::lockSessionFile()
{
    if (fd < 0) {
        const int folder = openSessionFolder();
        if (folder < 0)
            return Unavailable;
        // Never blocks, whatever stands at the name (a FIFO, a device), and only a regular
        // file of this user's serves. The descriptor must not reach children either.
        const QByteArray file = QFile::encodeName(name + QStringLiteral(".lock"));
        fd = ::openat(folder, file.constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        ::close(folder);
        struct stat info;
        if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())) {
            ::close(fd);
            fd = -1;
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

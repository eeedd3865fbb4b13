#include "system/namedlock.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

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

// What the holder of a machine lock says to whoever connects: a copy of this program.
const char holderGreeting[] = "TernilInternet NamedLock holder\n";
// A copy answers within milliseconds; a holder silent this long is a stranger.
const qint64 greetingWaitMs = 1000;

qint64 monotonicMs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

QString errorText(const char *call)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(call), QString::fromLocal8Bit(std::strerror(errno)));
}

// Process, user and program, as far as this user may see them: another user's executable
// is hidden, its name (comm) is not.
QString describeProcess(const ucred &peer)
{
    QString program = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(peer.pid));
    if (program.isEmpty()) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(peer.pid));
        if (comm.open(QIODevice::ReadOnly))
            program = QString::fromLocal8Bit(comm.readAll()).trimmed();
    }
    QString user = QString::number(peer.uid);
    passwd entry;
    passwd *found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(peer.uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        user = QString::fromLocal8Bit(found->pw_name);
    return QStringLiteral("PID %1, пользователь %2, программа %3").arg(peer.pid).arg(user, program);
}

} // namespace

NamedLock::~NamedLock()
{
    if (answerer) {
        const quint64 one = 1;
        if (::write(stopAnswering, &one, sizeof one) == sizeof one)
            answerer->wait();
        else
            answerer->terminate();
        delete answerer;
    }
    stopHearing();
    if (stopAnswering >= 0)
        ::close(stopAnswering);
    if (fd >= 0)
        ::close(fd);
}

NamedLock::Result NamedLock::tryLock()
{
    if (locked)
        return Locked;
    lastDetails.clear();
    return scope == Machine ? bindMachineName() : lockSessionFile();
}

// A name in the abstract socket namespace: no file that another user could plant, hold
// or make unreadable, and the kernel lets the name go with its holder. Any local user may
// bind a name, though, so the holder listens and answers: one that does not is a stranger.
// Neither socket must reach children, or the adb server would keep the claim.
NamedLock::Result NamedLock::bindMachineName()
{
    const QByteArray bytes = name.toUtf8();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (bytes.size() >= int(sizeof address.sun_path)) {
        lastDetails = QStringLiteral("имя слишком длинное");
        return Unavailable;
    }
    std::memcpy(address.sun_path + 1, bytes.constData(), size_t(bytes.size()));
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(bytes.size()));
    const int claim = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (claim < 0) {
        lastDetails = errorText("socket");
        return Unavailable;
    }
    if (::bind(claim, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        const bool inUse = errno == EADDRINUSE;
        lastDetails = errorText("bind");
        ::close(claim);
        return inUse ? judgeHolder(&address, length) : Unavailable;
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (::listen(claim, 16) != 0 || stop < 0) {
        lastDetails = errorText(stop < 0 ? "eventfd" : "listen");
        if (stop >= 0)
            ::close(stop);
        ::close(claim);
        return Unavailable;
    }
    fd = claim;
    stopAnswering = stop;
    // A thread of its own: the holder answers whether or not its owner runs an event loop.
    answerer = QThread::create([claim, stop] {
        pollfd watched[2] = { { claim, POLLIN, 0 }, { stop, POLLIN, 0 } };
        for (;;) {
            if (::poll(watched, 2, -1) < 0 && errno != EINTR)
                return;
            if (watched[1].revents)
                return;
            const int caller = ::accept4(claim, nullptr, nullptr, SOCK_CLOEXEC);
            if (caller >= 0) {
                ::send(caller, holderGreeting, sizeof holderGreeting - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(caller);
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The caller waits in the queue until a descriptor is free again.
                ::poll(nullptr, 0, 100);
            }
        }
    });
    answerer->start();
    stopHearing();
    locked = true;
    return Locked;
}

// The name is taken: by a copy of this program only if the process that listens on it
// answers as one. SO_PEERCRED names that process whatever it says.
NamedLock::Result NamedLock::judgeHolder(const void *address, unsigned length)
{
    // The holder asked before still has the name: its answer is awaited on the same call.
    if (pendingCall >= 0)
        return hearHolder();
    const int call = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (call < 0) {
        lastDetails = errorText("socket");
        return Unavailable;
    }
    if (::connect(call, static_cast<const sockaddr *>(address), socklen_t(length)) != 0) {
        const int error = errno;
        lastDetails = errorText("connect");
        ::close(call);
        // Bound and never listened on, or never taking calls: no copy of this program.
        if (error == ECONNREFUSED || error == EAGAIN) {
            lastDetails = QStringLiteral("имя занято программой, которая не отвечает (%1)").arg(lastDetails);
            return HeldByStranger;
        }
        return Unavailable;
    }
    ucred peer = {};
    socklen_t size = sizeof peer;
    if (::getsockopt(call, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        lastDetails = errorText("SO_PEERCRED");
        ::close(call);
        return Unavailable;
    }
    lastDetails = describeProcess(peer);
    if (peer.pid == judgedPid) {
        ::close(call);
        return judged;
    }
    // A new holder: a copy answers at once from its own thread, a stranger never does. The
    // answer is waited for across calls, not here: the caller may be the window's thread.
    stopHearing();
    pendingCall = call;
    pendingPid = peer.pid;
    pendingDetails = lastDetails;
    pendingSince = monotonicMs();
    return hearHolder();
}

// The holder's greeting, read without waiting: Judging until it comes or its second is up.
NamedLock::Result NamedLock::hearHolder()
{
    lastDetails = pendingDetails;
    char said[sizeof holderGreeting] = {};
    pollfd watched = { pendingCall, POLLIN, 0 };
    const bool ready = ::poll(&watched, 1, 0) == 1;
    if (!ready && monotonicMs() - pendingSince < greetingWaitMs)
        return Judging;
    const bool answered = ready
            && ::recv(pendingCall, said, sizeof said - 1, MSG_DONTWAIT) == ssize_t(sizeof holderGreeting - 1)
            && std::strcmp(said, holderGreeting) == 0;
    judgedPid = pendingPid;
    judged = answered ? HeldElsewhere : HeldByStranger;
    stopHearing();
    return judged;
}

void NamedLock::stopHearing()
{
    if (pendingCall >= 0)
        ::close(pendingCall);
    pendingCall = -1;
    pendingPid = 0;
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

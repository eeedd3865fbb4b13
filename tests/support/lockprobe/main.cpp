// Takes a lock and holds it until its standard input closes; tst_namedlock runs it as
// another user of the machine. Prints one line: what it got.
//   lockprobe session NAME | machine NAME    NamedLock's result: Locked, HeldElsewhere, HeldByStranger
//                                            or Unavailable
//   lockprobe exhausted NAME                 the same for machine NAME once every descriptor is in use
//   lockprobe flock PATH                     flock() on the file, made if missing, as any program
//                                            could: "held", or why not
//   lockprobe bind NAME | listen NAME        the abstract socket name bound (and listened on, never
//                                            answered), as any program could: "held", or why not

#include "system/namedlock.h"

#include <QByteArray>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <cstddef>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char *take(const QByteArray &mode, const char *name, NamedLock **lock)
{
    if (mode == "flock") {
        const int fd = ::open(name, O_RDONLY | O_CREAT, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            return std::strerror(errno);
        return "held";
    }
    if (mode == "bind" || mode == "listen") {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const size_t length = std::strlen(name);
        if (length + 1 >= sizeof address.sun_path)
            return "name too long";
        std::memcpy(address.sun_path + 1, name, length);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&address),
                             socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0)
            return std::strerror(errno);
        if (mode == "listen" && ::listen(fd, 16) != 0)
            return std::strerror(errno);
        return "held";
    }
    if (mode == "exhausted") {
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
    }
    *lock = new NamedLock(QString::fromLocal8Bit(name), mode == "session" ? NamedLock::Session : NamedLock::Machine);
    NamedLock::Result result;
    // The holder is given a second to say who it is, across calls.
    while ((result = (*lock)->tryLock()) == NamedLock::Judging)
        ::usleep(20000);
    switch (result) {
    case NamedLock::Locked:
        return "Locked";
    case NamedLock::HeldElsewhere:
        return "HeldElsewhere";
    case NamedLock::HeldByStranger:
        return "HeldByStranger";
    case NamedLock::Unavailable:
    case NamedLock::Judging:
        break;
    }
    return "Unavailable";
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3)
        return 2;
    NamedLock *lock = nullptr;
    std::printf("%s\n", take(argv[1], argv[2], &lock));
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    delete lock;
    return 0;
}

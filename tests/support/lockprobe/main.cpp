// Takes a lock and holds it until its standard input closes; tst_namedlock runs it as
// another user of the machine. Prints one line: what it got.
//   lockprobe session NAME | machine NAME    NamedLock's result: Locked, HeldElsewhere or Unavailable
//   lockprobe flock PATH                     flock() on the file, made if missing, as any program
//                                            could: "held", or why not

#include "namedlock.h"

#include <QByteArray>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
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
    *lock = new NamedLock(QString::fromLocal8Bit(name), mode == "machine" ? NamedLock::Machine : NamedLock::Session);
    switch ((*lock)->tryLock()) {
    case NamedLock::Locked:
        return "Locked";
    case NamedLock::HeldElsewhere:
        return "HeldElsewhere";
    case NamedLock::Unavailable:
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

#ifndef NAMEDLOCK_H
#define NAMEDLOCK_H

#include <QString>

// A lock that the system itself lets go of when its holder ends, however it ends: a
// killed or crashed copy never leaves a lock behind that keeps the next one out.
// Windows: a named mutex; POSIX: flock() on a file.
class NamedLock
{
public:
    enum Scope {
        // This user in this desktop session.
        Session,
        // Every user and session of the machine.
        Machine
    };

    NamedLock(const QString &name, Scope scope);
    ~NamedLock();

    enum Result {
        Locked,
        HeldElsewhere,
        // The system offers no lock here (no temporary directory, a planted link, ...).
        Unavailable
    };

    // Takes the lock unless another process holds it; Locked again while this one holds it.
    Result tryLock();

private:
    Q_DISABLE_COPY(NamedLock)

    QString name;
    Scope scope;
    bool locked = false;
#ifdef Q_OS_WIN
    void *handle = nullptr;
#else
    int fd = -1;
#endif
};

#endif // NAMEDLOCK_H

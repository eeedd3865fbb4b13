#ifndef NAMEDLOCK_H
#define NAMEDLOCK_H

#include <QString>

// A lock that the system itself lets go of when its holder ends, however it ends: a
// killed or crashed copy never leaves a lock behind that keeps the next one out, and
// another user can neither take nor jam it unless the lock is meant to be shared.
// Windows: a named mutex. Linux: flock() on a file in the user's own runtime folder
// (Session), a bound abstract socket name (Machine).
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
        // The system offers no lock here (no folder of this user's own, a planted FIFO, ...).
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
    Result bindMachineName();
    Result lockSessionFile();

    int fd = -1;
#endif
};

#endif // NAMEDLOCK_H

#ifndef NAMEDLOCK_H
#define NAMEDLOCK_H

#include <QString>

class QThread;

// A lock that the system itself lets go of when its holder ends, however it ends: a
// killed or crashed copy never leaves a lock behind that keeps the next one out, and
// another user can neither take nor jam it unless the lock is meant to be shared.
// Windows: a named mutex. Linux: flock() on a file in the user's own runtime folder
// (Session), an abstract socket name listened on (Machine). A machine lock held by something
// else is looked at: only a copy of this program counts as holding it.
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
        // Another copy of this program holds it.
        HeldElsewhere,
        // Machine: a program that is not this one stands at the name.
        HeldByStranger,
        // The system offers no lock here (no folder of this user's own, a planted FIFO, no
        // socket allowed, no descriptors left, ...).
        Unavailable
    };

    // Takes the lock unless another process holds it; Locked again while this one holds it.
    Result tryLock();
    // After the last tryLock(): who holds the lock (process, user, program) or why there is
    // none to have, for the log; empty when Locked.
    QString details() const { return lastDetails; }

private:
    Q_DISABLE_COPY(NamedLock)

    QString name;
    Scope scope;
    bool locked = false;
    QString lastDetails;
    // The holder last looked at, and what it proved to be: it is looked at once.
    qint64 judgedPid = 0;
    Result judged = HeldByStranger;
#ifdef Q_OS_WIN
    Result judgeHolder();
    void recordHolder();

    void *handle = nullptr;
    QString record;
#else
    Result bindMachineName();
    Result judgeHolder(const void *address, unsigned length);
    Result lockSessionFile();

    int fd = -1;
    // Machine: answers each copy that asks who holds the name.
    QThread *answerer = nullptr;
    int stopAnswering = -1;
#endif
};

#endif // NAMEDLOCK_H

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
        Unavailable,
        // Machine, Linux: another process holds it and has not yet said whether it is a copy
        // of this program (it is given a second, without blocking). Ask again later: the
        // caller keeps what it showed before.
        Judging
    };

    // Takes the lock unless another process holds it; Locked again while this one holds it.
    // Never blocks.
    Result tryLock();
    bool isLocked() const { return locked; }

    // Windows' record of a machine lock's holder: an empty file "NAME.PID.START" for every
    // user to read, START being the process's creation time (FILETIME, 100 ns units).
    struct HolderRecord {
        quint32 pid = 0;
        quint64 started = 0;  // 0: not recorded

        // From a record's file name; pid 0 when it is none of this lock's.
        static HolderRecord parse(const QString &fileName, const QString &lockName);
        // Stale when its process has ended, or the process now under its id started at
        // another time (runningStarted 0: the system does not say).
        bool isStale(bool running, quint64 runningStarted) const;
    };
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
    Result hearHolder();
    void stopHearing();
    Result lockSessionFile();

    // A new holder asked whether it is a copy, and when its answer is too late.
    int pendingCall = -1;
    qint64 pendingPid = 0;
    QString pendingDetails;
    qint64 pendingSince = 0;

    int fd = -1;
    // Machine: answers each copy that asks who holds the name.
    QThread *answerer = nullptr;
    int stopAnswering = -1;
#endif
};

#endif // NAMEDLOCK_H

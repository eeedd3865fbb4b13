// Locks that the system releases with their holder, the one-copy guard resting on them,
// and what another user of the machine can do to them.

#include "system/namedlock.h"
#include "system/singleinstance.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

Q_DECLARE_METATYPE(NamedLock::Scope)
Q_DECLARE_METATYPE(NamedLock::Result)

namespace {

// The other users: nobody, and a user without an entry anywhere.
const int otherUser = 65534;
const int thirdUser = 65533;

} // namespace

class TestNamedLock : public QObject
{
    Q_OBJECT

private slots:
    void heldUntilItsHolderEnds_data();
    void heldUntilItsHolderEnds();
    void childOfHolderHoldsNothing();
    void whatStandsAtTheMachineName_data();
    void whatStandsAtTheMachineName();
    void holdersUmaskHidesNoClaim();
    void sessionLockOutOfOtherUsersReach_data();
    void sessionLockOutOfOtherUsersReach();
    void silentHolderJudgedWithoutWaiting();
    void holderRecords_data();
    void holderRecords();

private:
    // Unique per run: the machine's locks are shared with every other process.
    static QString uniqueName() { return QString("tst_namedlock-%1").arg(QCoreApplication::applicationPid()); }
    static bool canRunOtherUsers();
    static void runAs(QProcess &process, int uid, const QStringList &command);
    static QString startProbe(QProcess &probe, int uid, const QStringList &arguments);
    static void endProbe(QProcess &probe);
};

bool TestNamedLock::canRunOtherUsers()
{
    return ::geteuid() == 0 && !QStandardPaths::findExecutable("setpriv").isEmpty();
}

// Runs the command as that user (as this one for -1), with the tightest umask a user may have.
void TestNamedLock::runAs(QProcess &process, int uid, const QStringList &command)
{
    const QStringList shell { "/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\"" };
    if (uid < 0) {
        process.start(shell.first(), shell.mid(1) + command);
        return;
    }
    const QString id = QString::number(uid);
    process.start(QStandardPaths::findExecutable("setpriv"),
                  QStringList { "--reuid=" + id, "--regid=" + id, "--clear-groups", "--" } + shell + command);
}

// The probe's one line, or nothing when it does not come within 5 s (a probe that hangs).
QString TestNamedLock::startProbe(QProcess &probe, int uid, const QStringList &arguments)
{
    // The build folder may be closed to other users (a clone in a private temporary folder):
    // they run a copy of the probe from a folder open to all.
    static QTemporaryDir shared(QStringLiteral("/tmp/ternil-lockprobe-XXXXXX"));
    const QString copy = shared.filePath(QStringLiteral("lockprobe"));
    if (shared.isValid() && !QFile::exists(copy)) {
        QFile::copy(QStringLiteral(LOCKPROBE_PATH), copy);
        ::chmod(QFile::encodeName(shared.path()).constData(), 0755);
        ::chmod(QFile::encodeName(copy).constData(), 0755);
    }
    runAs(probe, uid, QStringList { QFile::exists(copy) ? copy : QStringLiteral(LOCKPROBE_PATH) } + arguments);
    QElapsedTimer waited;
    waited.start();
    while (!probe.canReadLine() && !waited.hasExpired(5000) && probe.state() != QProcess::NotRunning)
        probe.waitForReadyRead(100);
    return QString::fromUtf8(probe.readLine()).trimmed();
}

void TestNamedLock::endProbe(QProcess &probe)
{
    probe.closeWriteChannel();
    if (!probe.waitForFinished(5000)) {
        probe.kill();
        probe.waitForFinished();
    }
}

void TestNamedLock::heldUntilItsHolderEnds_data()
{
    QTest::addColumn<NamedLock::Scope>("scope");

    QTest::newRow("session") << NamedLock::Session;
    QTest::newRow("machine") << NamedLock::Machine;
}

void TestNamedLock::heldUntilItsHolderEnds()
{
    QFETCH(NamedLock::Scope, scope);
    TempLocation temp;

    auto first = std::make_unique<NamedLock>(uniqueName(), scope);
    QCOMPARE(first->tryLock(), NamedLock::Locked);
    QCOMPARE(first->tryLock(), NamedLock::Locked);
    NamedLock second(uniqueName(), scope);
    // The holder's greeting comes a moment later, across calls.
    QTRY_COMPARE_WITH_TIMEOUT(second.tryLock(), NamedLock::HeldElsewhere, 5000);
    first.reset();
    QCOMPARE(second.tryLock(), NamedLock::Locked);
}

// A child of the holder never holds the lock: an adb server started by the program
// outlives it and would keep the next copy out.
void TestNamedLock::childOfHolderHoldsNothing()
{
    TempLocation temp;
    QProcess child;
    {
        NamedLock holder(uniqueName(), NamedLock::Machine);
        QCOMPARE(holder.tryLock(), NamedLock::Locked);
        child.start("sleep", { "30" });
        QVERIFY(child.waitForStarted());
    }
    NamedLock next(uniqueName(), NamedLock::Machine);
    QCOMPARE(next.tryLock(), NamedLock::Locked);
    child.kill();
    child.waitForFinished();
}

void TestNamedLock::whatStandsAtTheMachineName_data()
{
    QTest::addColumn<QString>("holder");  // lockprobe's mode for another user; empty: none
    QTest::addColumn<QString>("victim");  // lockprobe's mode for the user who tries the claim
    QTest::addColumn<QString>("result");

    QTest::newRow("another user's copy of the program") << "machine" << "machine" << "HeldElsewhere";
    QTest::newRow("another user's program binds the name") << "bind" << "machine" << "HeldByStranger";
    // Answers never: the victim must neither wait for ever nor blame a user.
    QTest::newRow("another user's program listens and never answers") << "listen" << "machine" << "HeldByStranger";
    QTest::newRow("no descriptors left") << "" << "exhausted" << "Unavailable";
}

// Any local user can take the machine claim's name. Only a copy of the program counts as
// serving elsewhere; anything else is named a stranger, and a claim the system does not
// give at all is said as such.
void TestNamedLock::whatStandsAtTheMachineName()
{
    QFETCH(QString, holder);
    QFETCH(QString, victim);
    QFETCH(QString, result);
    if (!canRunOtherUsers())
        QSKIP("running another user needs root and setpriv");

    QProcess holding;
    const auto endHolding = qScopeGuard([&] { endProbe(holding); });
    if (!holder.isEmpty()) {
        const QString got = startProbe(holding, otherUser, { holder, uniqueName() });
        QVERIFY2(got == "Locked" || got == "held", qPrintable(got));
    }
    QProcess trying;
    const QString got = startProbe(trying, thirdUser, { victim, uniqueName() });
    endProbe(trying);
    QCOMPARE(got, result);
}

// A holder whose umask keeps its files to itself must still be seen as the holder by
// every other user: a claim they cannot look at would let two copies serve at once.
void TestNamedLock::holdersUmaskHidesNoClaim()
{
    if (!canRunOtherUsers())
        QSKIP("running another user needs root and setpriv");
    QProcess holder;
    const auto endHolder = qScopeGuard([&] { endProbe(holder); });
    QCOMPARE(startProbe(holder, otherUser, { "machine", uniqueName() }), QStringLiteral("Locked"));
    QProcess other;
    const QString got = startProbe(other, thirdUser, { "machine", uniqueName() });
    endProbe(other);
    QCOMPARE(got, QStringLiteral("HeldElsewhere"));

    endProbe(holder);
    QProcess next;
    const QString gotNext = startProbe(next, thirdUser, { "machine", uniqueName() });
    endProbe(next);
    QCOMPARE(gotNext, QStringLiteral("Locked"));
}

void TestNamedLock::sessionLockOutOfOtherUsersReach_data()
{
    QTest::addColumn<QString>("runtime");  // the session's XDG_RUNTIME_DIR
    QTest::addColumn<QString>("attack");   // what the other user's flock got

    QTest::newRow("runtime folder") << "private" << "Permission denied";
    QTest::newRow("no runtime folder") << "none" << "Permission denied";
    QTest::newRow("runtime folder open to all") << "open" << "Permission denied";
    // The other user made the folder that the lock falls back to before the victim came: the
    // lock there is the other user's, and the victim no longer uses it.
    QTest::newRow("fallback folder planted") << "planted" << "held";
}

// Another user flocks the session lock, whose name can be worked out: the victim's program
// must start all the same (it found the lock held, no copy answered, and it gave up).
void TestNamedLock::sessionLockOutOfOtherUsersReach()
{
    QFETCH(QString, runtime);
    QFETCH(QString, attack);
    if (!canRunOtherUsers())
        QSKIP("running another user needs root and setpriv");

    // A temporary folder shared as /tmp is.
    TempLocation temp;
    QCOMPARE(::chmod(QFile::encodeName(temp.path()).constData(), 01777), 0);
    const QString runtimePath = temp.filePath("runtime");
    QVERIFY(QDir().mkpath(runtimePath));
    QCOMPARE(::chmod(QFile::encodeName(runtimePath).constData(), runtime == "open" ? 0777 : 0700), 0);
    const QByteArray previousRuntime = qgetenv("XDG_RUNTIME_DIR");
    const bool hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    const auto restoreRuntime = qScopeGuard([&] {
        if (hadRuntime)
            qputenv("XDG_RUNTIME_DIR", previousRuntime);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    });
    if (runtime == "none" || runtime == "planted")
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimePath));

    // Where the lock lies is found as the other user would find it: by looking.
    QString lockPath;
    {
        SingleInstance first(QStringLiteral("TernilInternet"));
        QVERIFY(first.claim());
        for (QDirIterator it(temp.path(), { "*.lock" }, QDir::Files | QDir::Hidden | QDir::System,
                             QDirIterator::Subdirectories); it.hasNext();)
            lockPath = it.next();
    }
    QVERIFY(!lockPath.isEmpty());
    if (runtime == "planted") {
        const QString folder = QFileInfo(lockPath).path();
        QVERIFY(folder != temp.path());
        QVERIFY(QDir(folder).removeRecursively());
        QProcess mkdir;
        runAs(mkdir, otherUser, { "mkdir", "-m", "777", folder });
        QVERIFY(mkdir.waitForFinished(5000));
        QCOMPARE(mkdir.exitCode(), 0);
    }
    QProcess attacker;
    const auto endAttack = qScopeGuard([&] { endProbe(attacker); });
    QCOMPARE(startProbe(attacker, otherUser, { "flock", lockPath }), attack);

    SingleInstance victim(QStringLiteral("TernilInternet"));
    QVERIFY(victim.claim());
}

// A holder that never answers is given its second across calls, never inside one: the
// caller is the window's thread. Once judged, it is not asked again.
void TestNamedLock::silentHolderJudgedWithoutWaiting()
{
    const QByteArray name = uniqueName().toUtf8() + "-silent";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(silent >= 0);
    const auto closing = qScopeGuard([&] { ::close(silent); });
    QCOMPARE(::bind(silent, reinterpret_cast<const sockaddr *>(&address),
                    socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()))), 0);
    QCOMPARE(::listen(silent, 16), 0);

    NamedLock lock(QString::fromUtf8(name), NamedLock::Machine);
    QCOMPARE(lock.tryLock(), NamedLock::Judging);
    QTRY_COMPARE_WITH_TIMEOUT(lock.tryLock(), NamedLock::HeldByStranger, 5000);
    QCOMPARE(lock.tryLock(), NamedLock::HeldByStranger);
    QVERIFY2(lock.details().contains(QStringLiteral("PID %1,").arg(QCoreApplication::applicationPid())),
             qPrintable(lock.details()));
}

void TestNamedLock::holderRecords_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("running");          // what the system says of the recorded process id
    QTest::addColumn<quint64>("runningStarted");
    QTest::addColumn<uint>("pid");              // 0: no record of this lock
    QTest::addColumn<bool>("stale");

    const QString lock = "TernilInternet-serving";
    QTest::newRow("its process runs, started then") << lock + ".4242.133512345678901234" << true
                                                    << quint64(133512345678901234) << 4242u << false;
    QTest::newRow("its process has ended") << lock + ".4242.133512345678901234" << false << quint64(0) << 4242u << true;
    // The id was given to another process since: a stranger, or nothing, must not count as a copy.
    QTest::newRow("its id reused by a later process") << lock + ".4242.133512345678901234" << true
                                                      << quint64(133512399999999999) << 4242u << true;
    // Another user's process may not tell its start: judged by its running alone.
    QTest::newRow("start not told") << lock + ".4242.133512345678901234" << true << quint64(0) << 4242u << false;
    QTest::newRow("an older record without its start") << lock + ".4242" << true << quint64(133512399999999999)
                                                        << 4242u << false;
    QTest::newRow("an older record of an ended process") << lock + ".4242" << false << quint64(0) << 4242u << true;
    QTest::newRow("another lock's record") << "TernilInternet-other.4242.1" << true << quint64(1) << 0u << false;
    QTest::newRow("a longer name") << lock + "-2.4242.1" << true << quint64(1) << 0u << false;
    QTest::newRow("no number") << lock + ".abc" << true << quint64(1) << 0u << false;
    QTest::newRow("more parts") << lock + ".4242.1.2" << true << quint64(1) << 0u << false;
}

// Windows keeps a holder's process id and start in the record's name; a killed copy's
// record stays behind and its id may come back with another program.
void TestNamedLock::holderRecords()
{
    QFETCH(QString, entry);
    QFETCH(bool, running);
    QFETCH(quint64, runningStarted);
    QFETCH(uint, pid);
    QFETCH(bool, stale);

    const NamedLock::HolderRecord record = NamedLock::HolderRecord::parse(entry, "TernilInternet-serving");
    QCOMPARE(record.pid, quint32(pid));
    if (pid)
        QCOMPARE(record.isStale(running, runningStarted), stale);
}

QTEST_MAIN(TestNamedLock)
#include "tst_namedlock.moc"

// Locks that the system releases with their holder, and the one-copy guard resting on them.

#include "namedlock.h"
#include "singleinstance.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <memory>

#include <unistd.h>

Q_DECLARE_METATYPE(NamedLock::Scope)
Q_DECLARE_METATYPE(NamedLock::Result)

class TestNamedLock : public QObject
{
    Q_OBJECT

private slots:
    void heldUntilItsHolderEnds_data();
    void heldUntilItsHolderEnds();
    void childOfHolderHoldsNothing();
    void plantedLinkIsNoLock();
    void staleLockFileNamingThisProcess();

    void cleanup() { QFile::remove(machineLockPath()); }

private:
    // Unique per run: the machine's locks are shared with every other process.
    static QString uniqueName() { return QString("tst_namedlock-%1").arg(QCoreApplication::applicationPid()); }
    static QString machineLockPath() { return "/tmp/" + uniqueName() + ".lock"; }
};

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
    QCOMPARE(second.tryLock(), NamedLock::HeldElsewhere);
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

// Someone else's link in the shared /tmp must not be followed.
void TestNamedLock::plantedLinkIsNoLock()
{
    TempLocation temp;
    QVERIFY(QFile::link(temp.filePath("target"), machineLockPath()));
    NamedLock lock(uniqueName(), NamedLock::Machine);
    QCOMPARE(lock.tryLock(), NamedLock::Unavailable);
    QVERIFY(!QFile::exists(temp.filePath("target")));
}

// A lock file of an earlier copy that happens to name this very process (process ids
// are reused) is no running copy.
void TestNamedLock::staleLockFileNamingThisProcess()
{
    TempLocation temp;
    {
        SingleInstance first(QStringLiteral("TernilInternet"));
        QVERIFY(first.claim());
    }
    const QStringList locks = QDir(temp.filePath(".")).entryList({ "TernilInternet-*.lock" }, QDir::Files);
    QCOMPARE(locks.size(), 1);
    QFile lockFile(temp.filePath(locks.first()));
    QVERIFY(lockFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    lockFile.write(QByteArray::number(QCoreApplication::applicationPid()) + "\nTernilInternet\n"
                   + QSysInfo::machineHostName().toUtf8() + "\n");
    lockFile.close();

    SingleInstance next(QStringLiteral("TernilInternet"));
    QVERIFY(next.claim());
}

QTEST_MAIN(TestNamedLock)
#include "tst_namedlock.moc"

// A long run of the built program against the emulated device, with the cable
// pulled, the relay killed and the device's rule removed at random moments. It
// fails if the program stops coming back, or if its memory, open files or child
// processes grow over the run.
//
//   TERNIL_SOAK_SECONDS  length of the run (default 600)
//   TERNIL_SOAK_SEED     repeats the run of that seed (printed at the start)
//
// Run under xvfb-run; needs the product's fixed ports (CTest lock "product-ports").

#include "adbharness.h"
#include "emulateddevice.h"
#include "terminalclient.h"
#include "procinfo.h"
#include "productprocess.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <climits>
#include <csignal>
#include <memory>

namespace {

int soakSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("TERNIL_SOAK_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 600;
}

struct Figures
{
    qint64 residentKiB = -1;
    int openFiles = -1;
    int children = -1;
};

// Small allowances: the heap may settle a little higher after the first hours.
const qint64 residentToleranceKiB = 4096;
const int openFilesTolerance = 2;

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void soak();

private:
    bool recovers(int timeoutMs);
    Figures measure();
    void reconnect(bool byAdbItself);

    QTemporaryDir temp;
    EmulatedDevice device;
    RealAdb adb { freeLoopbackPort() };
    std::unique_ptr<ProductProcess> program;
    QString lastFault;
};

void TestSoak::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under xvfb-run: the program needs an X server");
    const QString taken = productPortsTaken();
    QVERIFY2(taken.isEmpty(), qPrintable(taken));
    QVERIFY(device.plugIn());
    // The terminal's internet app runs, as on a terminal in use.
    (new TerminalClient(&device))->setEnabled(true);
}

void TestSoak::cleanupTestCase()
{
    program.reset();
    adb.killServer();
}

bool TestSoak::recovers(int timeoutMs)
{
    return waitUntil([this] {
        if (device.reverseRemote("localabstract:gnirehtet").isEmpty() || program->relayPids().size() != 1) {
            lastFault = "no rule or no relay";
            return false;
        }
        lastFault = tunnelFault(device, 5000);
        return lastFault.isEmpty();
    }, timeoutMs);
}

// Taken at a quiet moment; a check's adb child and its pipes come and go every
// second, so the smallest of a few samples counts.
Figures TestSoak::measure()
{
    QTest::qWait(3000);
    Figures figures;
    figures.openFiles = INT_MAX;
    figures.children = INT_MAX;
    for (int sample = 0; sample < 10; ++sample) {
        figures.openFiles = std::min(figures.openFiles, procinfo::openFileCount(program->pid()));
        figures.children = std::min(figures.children, int(procinfo::childrenOf(program->pid()).size()));
        QTest::qWait(137);
    }
    figures.residentKiB = procinfo::residentKiB(program->pid());
    return figures;
}

void TestSoak::reconnect(bool byAdbItself)
{
    if (byAdbItself)
        return;   // adb retries a dropped TCP device every 10 s
    adb.run({ "disconnect", device.serial() });
    adb.run({ "connect", device.serial() });
}

void TestSoak::soak()
{
    const int seconds = soakSeconds();
    const quint32 seed = qEnvironmentVariableIsSet("TERNIL_SOAK_SEED")
            ? qgetenv("TERNIL_SOAK_SEED").toUInt()
            : QRandomGenerator::system()->generate();
    qInfo("soak: %d s, seed %u (TERNIL_SOAK_SEED=%u repeats it)", seconds, seed, seed);
    QRandomGenerator random(seed);

    program = std::make_unique<ProductProcess>(TERNIL_EXECUTABLE, temp.path(), adb.serverPort());
    QVERIFY(program->start());
    QTRY_VERIFY_WITH_TIMEOUT(adb.isServing(), 30000);
    reconnect(false);
    QVERIFY2(recovers(60000), qPrintable(lastFault));

    const Figures start = measure();
    qInfo("start: VmRSS %lld KiB, %d open files, %d child processes", start.residentKiB, start.openFiles,
          start.children);

    int unplugs = 0, relayKills = 0, ruleRemovals = 0, recoveries = 0;
    QElapsedTimer clock;
    clock.start();
    while (!clock.hasExpired(qint64(seconds) * 1000)) {
        QTest::qWait(int(random.bounded(300, 6000)));
        QVERIFY2(program->isRunning(), "the program ended");
        const quint32 action = random.bounded(10);
        if (action < 4) {
            ++unplugs;
            device.unplug();
            QTest::qWait(int(random.bounded(200, 6000)));
            QVERIFY(device.plugIn());
            reconnect(random.bounded(2) == 0);
        } else if (action < 7) {
            const QList<qint64> relays = program->relayPids();
            if (!relays.isEmpty()) {
                ++relayKills;
                ::kill(pid_t(relays.first()), SIGKILL);
            }
        } else if (action < 9) {
            ++ruleRemovals;
            device.removeAllReverseRules();
        }
        // Now and then the program must have come all the way back before the next blow.
        if (random.bounded(3) == 0) {
            QVERIFY2(recovers(60000), qPrintable(lastFault));
            ++recoveries;
        }
    }

    if (!device.isHostConnected())
        reconnect(false);
    QVERIFY2(recovers(60000), qPrintable(lastFault));
    const Figures end = measure();
    qInfo("end:   VmRSS %lld KiB, %d open files, %d child processes", end.residentKiB, end.openFiles,
          end.children);
    qInfo("%d unplugs, %d relay kills, %d rule removals, %d full recoveries checked", unplugs, relayKills,
          ruleRemovals, recoveries);
    // Each of those is a few lines of the program's log; the quiet stretches add none.
    qInfo("the log: %lld bytes", QFileInfo(program->logFolder() + "/TernilInternet.log").size());

    QVERIFY2(end.residentKiB <= start.residentKiB + residentToleranceKiB, "resident memory grew");
    QVERIFY2(end.openFiles <= start.openFiles + openFilesTolerance, "open files grew");
    QVERIFY2(end.children <= start.children, "child processes grew");
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // QtTest ends a test function after five minutes unless told otherwise.
    qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number((qint64(soakSeconds()) + 900) * 1000));
    TestSoak test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_soak.moc"

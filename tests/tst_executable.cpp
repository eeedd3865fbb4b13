// The built program itself, on a real X server (run under xvfb-run), with the
// real adb it carries, against an emulated device. Everything is checked from
// outside the program: its temporary directory, the device and the ports.
//
// Needs the product's fixed ports 31416 and 54345-54347 (CTest lock "product-ports").

#include "adbharness.h"
#include "emulateddevice.h"
#include "terminalclient.h"
#include "procinfo.h"
#include "productprocess.h"
#include "readonlyfolder.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>

class TestExecutable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void programSetsUpTheTunnel();
    void childrenInheritNoDescriptor();
    void childrenEndWithTheProgram();
    void logTellsWhatHappened();
    void readOnlyLogFolderChangesNothing();

private:
    QTemporaryDir temp;
    EmulatedDevice device;
    RealAdb adb { freeLoopbackPort() };
    std::unique_ptr<ProductProcess> program;
};

void TestExecutable::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under xvfb-run: the program needs an X server");
    const QString taken = productPortsTaken();
    QVERIFY2(taken.isEmpty(), qPrintable(taken));
    QVERIFY(device.plugIn());
    // The terminal's internet app runs, as on a terminal in use.
    (new TerminalClient(&device))->setEnabled(true);
}

void TestExecutable::cleanupTestCase()
{
    program.reset();
    adb.killServer();
}

void TestExecutable::programSetsUpTheTunnel()
{
    program = std::make_unique<ProductProcess>(TERNIL_EXECUTABLE, temp.path(), adb.serverPort());
    QVERIFY(program->start());

    // Deployment: the bundled tools, byte for byte, in the program's TMPDIR.
    QTRY_COMPARE_WITH_TIMEOUT(fileHash(temp.filePath("adb.exe")), fileHash(BUNDLED_ADB), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(fileHash(temp.filePath("gnirehtet.exe")), fileHash(BUNDLED_RELAY), 20000);
    // Its first check starts adb's server from the deployed copy.
    QTRY_VERIFY_WITH_TIMEOUT(adb.isServing(), 30000);
    QCOMPARE(procinfo::executableOf(adb.serverPid()), temp.filePath("adb.exe"));

    const RealAdb::Result connected = adb.run({ "connect", device.serial() });
    QVERIFY2(connected.out.contains("connected to"), connected.out + connected.err);

    QTRY_COMPARE_WITH_TIMEOUT(device.reverseRemote("localabstract:gnirehtet"), QString("tcp:31416"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(program->relayPids().size(), 1, 30000);
    QString fault;
    QVERIFY2(waitUntil([&] { return (fault = tunnelFault(device)).isEmpty(); }, 30000), qPrintable(fault));
    QVERIFY(program->isRunning());
}

// None of the program's own sockets and pipes reaches its children: the adb server outlives
// the program and would hold whatever it inherited for as long as it runs.
void TestExecutable::childrenInheritNoDescriptor()
{
    QVERIFY(program && program->isRunning());
    // What the program got from this test (and the test from whoever started it) is not its own.
    QList<QString> own = procinfo::descriptorsOf(program->pid()).values();
    for (const QString &inherited : procinfo::descriptorsOf(QCoreApplication::applicationPid()))
        own.removeAll(inherited);
    // The device tracker, the relay and the adb server that the program started.
    const QList<qint64> children = procinfo::childrenOf(program->pid()) << adb.serverPid();
    QVERIFY2(children.size() >= 3, qPrintable(QString::number(children.size())));
    for (qint64 child : children) {
        const QMap<int, QString> theirs = procinfo::descriptorsOf(child);
        for (auto it = theirs.begin(); it != theirs.end(); ++it) {
            // 0 to 2 are the child's own standard channels.
            const bool shared = it.key() > 2 && own.contains(it.value())
                    && (it.value().startsWith("socket:") || it.value().startsWith("pipe:"));
            QVERIFY2(!shared, qPrintable(QString("%1 (%2) holds the program's %3 as descriptor %4")
                                                 .arg(child).arg(procinfo::argumentsOf(child).join(' '))
                                                 .arg(it.value()).arg(it.key())));
        }
    }
}

// However the program ends, no relay of its own is left holding the relay's port, and no
// device tracker is left behind with adb's server.
void TestExecutable::childrenEndWithTheProgram()
{
    QVERIFY(program && program->isRunning());
    const QList<qint64> relays = program->relayPids();
    QCOMPARE(relays.size(), 1);
    const QString relayFile = temp.filePath("gnirehtet.exe");
    QList<qint64> trackers;
    QVERIFY(waitUntil([&] {
        trackers.clear();
        for (qint64 child : procinfo::childrenOf(program->pid())) {
            if (procinfo::argumentsOf(child).contains("track-devices"))
                trackers << child;
        }
        return trackers.size() == 1;
    }, 10000));
    const QString trackerFile = procinfo::executableOf(trackers.first());

    QElapsedTimer sinceKill;
    sinceKill.start();
    ::kill(pid_t(program->pid()), SIGKILL);
    QVERIFY(waitUntil([&] { return procinfo::executableOf(relays.first()) != relayFile; }, 2000));
    qInfo("the relay ended %lld ms after the program was killed", sinceKill.elapsed());
    QVERIFY(waitUntil([&] { return procinfo::executableOf(trackers.first()) != trackerFile; }, 2000));
    QTRY_VERIFY_WITH_TIMEOUT(isLoopbackPortFree(31416), 2000);
}

// Start, plug, unplug and exit, each a line in the log for support, in that order.
void TestExecutable::logTellsWhatHappened()
{
    QTemporaryDir runTemp;
    program = std::make_unique<ProductProcess>(TERNIL_EXECUTABLE, runTemp.path(), adb.serverPort());
    const QString logFile = program->logFolder() + "/TernilInternet.log";
    const auto events = [&] {
        QFile file(logFile);
        if (!file.open(QIODevice::ReadOnly))
            return QStringList();
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        for (QString &line : lines)
            line = line.mid(24);
        return lines;
    };
    const auto logged = [&](const QString &start) {
        const QStringList lines = events();
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &line) { return line.startsWith(start); });
    };
    adb.run({ "disconnect", device.serial() });
    QVERIFY(program->start({ "--tray" }));
    QTRY_VERIFY_WITH_TIMEOUT(logged("Состояние: Устройство не найдено"), 30000);
    QVERIFY(adb.run({ "connect", device.serial() }).out.contains("connected to"));
    QTRY_VERIFY_WITH_TIMEOUT(logged("Состояние: Интернет подключен"), 30000);
    QVERIFY(adb.run({ "disconnect", device.serial() }).exitCode == 0);
    QTRY_VERIFY_WITH_TIMEOUT(events().value(events().size() - 1).startsWith("Состояние: Устройство не найдено"), 30000);
    program->stop();

    const QStringList lines = events();
    QVERIFY2(lines.size() >= 5, qPrintable(lines.join('\n')));
    QVERIFY2(lines.first().startsWith("Запуск: Тернил.Интернет 5.0.1, "), qPrintable(lines.first()));
    QVERIFY(lines.first().contains(", Qt " + QString::fromLatin1(qVersion()) + ", "));
    QVERIFY(lines.first().contains("папка инструментов " + runTemp.path() + ", --tray: да"));
    QCOMPARE(lines.last(), QStringLiteral("Выход, код 0"));
    const int plugged = lines.indexOf("Состояние: Интернет подключен");
    QVERIFY2(plugged > 0, qPrintable(lines.join('\n')));
    QVERIFY(std::any_of(lines.cbegin() + plugged, lines.cend(),
                        [](const QString &line) { return line.startsWith("Состояние: Устройство не найдено"); }));
    QVERIFY(lines.contains("Обслуживание терминала взято"));
    QVERIFY(lines.contains("Обслуживание терминала оставлено"));
    // It names the relay's file that runs: the one deployed into the tools' folder.
    const QString relayFile = runTemp.path() + "/gnirehtet.exe";
    QVERIFY2(std::any_of(lines.cbegin(), lines.cend(),
                         [&relayFile](const QString &line) {
                             return line.startsWith("Ретранслятор запущен, PID ") && line.endsWith(": " + relayFile);
                         }),
             qPrintable(lines.join('\n')));
}

// A log that cannot be written costs nothing: the program connects as always and says
// nothing about it.
void TestExecutable::readOnlyLogFolderChangesNothing()
{
    QTemporaryDir runTemp;
    program = std::make_unique<ProductProcess>(TERNIL_EXECUTABLE, runTemp.path(), adb.serverPort());
    const QString folder = program->logFolder();
    QVERIFY(QDir().mkpath(folder));
    if (!makeReadOnly(folder)) {
        makeWritable(folder);
        QSKIP("cannot make a folder read-only here");
    }
    auto writable = qScopeGuard([&] { makeWritable(folder); });
    program->keepErrorOutput();
    QVERIFY(program->start());
    QVERIFY(adb.run({ "connect", device.serial() }).out.contains("connected to"));
    QString fault;
    QVERIFY2(waitUntil([&] { return (fault = tunnelFault(device)).isEmpty(); }, 30000), qPrintable(fault));
    program->stop();
    QVERIFY(QDir(folder).isEmpty());
    const QByteArray errors = program->errorOutput();
    QVERIFY2(!errors.contains("TernilInternet") && !errors.contains(".log"), errors.constData());
}

QTEST_GUILESS_MAIN(TestExecutable)
#include "tst_executable.moc"

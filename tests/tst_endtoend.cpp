// The fixture, plugging, and what other programs end or take away.

#include "tst_endtoend.h"
#include "emulateddevice.h"
#include "procinfo.h"
#include "productprocess.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>

#include <csignal>

void TestMainWindow::initTestCase()
{
    qRegisterMetaType<QProcess::ExitStatus>();
    const QString taken = productPortsTaken();
    QVERIFY2(taken.isEmpty(), qPrintable(taken));
    temp = std::make_unique<TempLocation>();
    eventLog = std::make_unique<EventLog>(temp->filePath("log"));
    adb = std::make_unique<RealAdb>(freeLoopbackPort());
    // Set before the window exists: the product's adb children inherit it.
    serverPort = std::make_unique<ScopedVariable>("ANDROID_ADB_SERVER_PORT", QByteArray::number(adb->serverPort()));
    QVERIFY(device.call([this] { return device.device->plugIn(); }));
}

void TestMainWindow::cleanupTestCase()
{
    // The window ends its relay; the server is ours to end.
    window.reset();
    eventLog.reset();
    if (adb)
        adb->killServer();
    serverPort.reset();
}

QString TestMainWindow::ruleOnDevice()
{
    return device.call([this] { return device.device->reverseRemote(relaySocket); });
}

QList<qint64> TestMainWindow::relayPids() const
{
    return procinfo::childrenRunning(QCoreApplication::applicationPid(), temp->filePath("gnirehtet.exe"));
}

// The window's long-running "adb track-devices", or 0.
qint64 TestMainWindow::trackerPid() const
{
    for (qint64 pid : procinfo::childrenRunning(QCoreApplication::applicationPid(), temp->filePath("adb.exe"))) {
        if (procinfo::argumentsOf(pid).contains(QStringLiteral("track-devices")))
            return pid;
    }
    return 0;
}

// Waits for done() while the window runs at most two more checks. A check is one
// "adb reverse --list"; a setup pass ends in a list of its own, so up to four.
bool TestMainWindow::withinTwoChecks(const std::function<bool()> &done)
{
    QSignalSpy checks(&window->supervisor.processHelper, &ProcessHelper::commandExitCode);
    waitUntil([&] { return done() || checks.count() >= 4; }, 60000);
    return done();
}

bool TestMainWindow::tunnelIsUp()
{
    return shownText() == connectedText && ruleOnDevice() == relayRemote;
}

// What the tray told, as the log keeps it, oldest first.
QStringList TestMainWindow::messagesLogged() const
{
    QStringList messages;
    for (const QString &line : QString::fromUtf8(readFile(eventLog->filePath())).split('\n')) {
        if (line.mid(24).startsWith(QStringLiteral("Уведомление: ")))
            messages << line.mid(24);
    }
    return messages;
}

// Everything the product sets up carries the terminal's traffic, and the window says so.
void TestMainWindow::verifyTunnel()
{
    QCOMPARE(shownText(), connectedText);
    // The forwards follow the state on screen; the device's thread then blocks this one.
    QVERIFY(waitUntil([this] { return adb->listsOurForwards(); }, 10000));
    const QString fault = device.call([this] { return tunnelFault(*device.device); });
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(relayPids().size(), 1);
}

// The first state that a log names after «Настройка устройства...», with its cause; empty: none yet.
static QString firstStateLogged(const QString &logFile)
{
    const QString prefix = QStringLiteral("Состояние: ");
    for (const QString &line : QString::fromUtf8(readFile(logFile)).split('\n')) {
        const QString event = line.mid(24);
        if (event.startsWith(prefix) && event != prefix + settingUpText)
            return event.mid(prefix.size());
    }
    return QString();
}

// Every first start after sign-in finds no adb server, and the terminal attached: a new
// server finds it at once, a USB device by itself and this one on the emulators' ports,
// which a server looks at when it starts. The first state after «Настройка устройства...»
// is never «Устройство не найдено». Two adb clients that start a server at once race,
// and either may lose: several cold starts.
void TestMainWindow::coldStartWithDeviceAttached()
{
    // Every other test's adb server leaves the emulators' ports alone (ADB_EMU=0, set by CTest).
    const ScopedVariable emulators("ADB_EMU", "1");
    DeviceThread attached;
    quint16 port = 0;
    for (quint16 candidate = 5555; candidate <= 5585 && port == 0; candidate += 2) {
        if (isLoopbackPortFree(candidate) && attached.call([&] { return attached.device->plugIn(candidate); }))
            port = candidate;
    }
    if (port == 0)
        QSKIP("every emulator port from 5555 to 5585 is taken");
    const auto unplug = qScopeGuard([&] { attached.call([&] { attached.device->unplug(); }); });

    for (int start = 0; start < 5; ++start) {
        const RealAdb cold(freeLoopbackPort());
        const ScopedVariable coldPort("ANDROID_ADB_SERVER_PORT", QByteArray::number(cold.serverPort()));
        QCOMPARE(cold.serverPid(), qint64(0));
        QString logFile;
        {
            EventLog coldLog(temp->filePath(QStringLiteral("coldstart%1").arg(start)));
            logFile = coldLog.filePath();
            Product coldWindow(&coldLog);
            waitUntil([&] { return !firstStateLogged(logFile).isEmpty(); }, 30000);
        }
        cold.killServer();
        const QString first = firstStateLogged(logFile);
        QVERIFY2(!first.isEmpty(), qPrintable("no state after «Настройка устройства...» within 30 s:\n"
                                              + QString::fromUtf8(readFile(logFile))));
        QVERIFY2(!first.startsWith(notFoundText), qPrintable(QStringLiteral("start %1: %2").arg(start).arg(first)));
        qInfo("cold start %d: %s", start, qPrintable(first));
    }
}

void TestMainWindow::withoutDeviceKeepsChecking()
{
    window = std::make_unique<Product>(eventLog.get());
    // The constructor's check started adb's server: from the deployed copy.
    QTRY_VERIFY_WITH_TIMEOUT(window->supervisor.pollTimer->isActive(), 20000);
    QCOMPARE(fileHash(temp->filePath("adb.exe")), fileHash(BUNDLED_ADB));
    QCOMPARE(fileHash(temp->filePath("gnirehtet.exe")), fileHash(BUNDLED_RELAY));
    QVERIFY(adb->serverPid() != 0);
    QCOMPARE(procinfo::executableOf(adb->serverPid()), temp->filePath("adb.exe"));
    QCOMPARE(shownText(), notFoundText);

    QSignalSpy checks(&window->supervisor.processHelper, &ProcessHelper::commandExitCode);
    QTRY_VERIFY_WITH_TIMEOUT(checks.count() >= 3, 20000);
    for (const QList<QVariant> &check : checks)
        QVERIFY(check.at(0).toInt() != 0);
    QCOMPARE(shownText(), notFoundText);
    QVERIFY(relayPids().isEmpty());
}

void TestMainWindow::attachedDeviceGetsTheTunnel()
{
    QCOMPARE(connectDevice(*adb, device), QString());
    QVERIFY2(withinTwoChecks([this] { return tunnelIsUp(); }), qPrintable(shownText() + " / rule: " + ruleOnDevice()));
    verifyTunnel();
}

void TestMainWindow::unpluggedAndPluggedAgain()
{
    device.call([this] { device.device->unplug(); });
    QVERIFY2(withinTwoChecks([this] { return shownText() == notFoundText; }), qPrintable(shownText()));
    // adb drops the PC's forwards of a device that went away, so they must come back below.
    for (quint16 port : forwardPorts)
        QTRY_VERIFY_WITH_TIMEOUT(isLoopbackPortFree(port), 10000);

    QVERIFY(device.call([this] { return device.device->plugIn(); }));
    // A USB device is seen again at once; adb retries a TCP one only every 10 s.
    QCOMPARE(connectDevice(*adb, device), QString());
    QVERIFY2(withinTwoChecks([this] { return tunnelIsUp(); }), qPrintable(shownText() + " / rule: " + ruleOnDevice()));
    verifyTunnel();
}

// Nobody looks at the window (it was never shown): the tray tells of a loss that lasts, once,
// and of the return. The message before may hold them back for up to 30 s.
void TestMainWindow::nobodyLookingIsToldOfLossAndReturn()
{
    QVERIFY(window->isHidden());
    QVERIFY(tunnelIsUp());
    const int before = messagesLogged().size();

    device.call([this] { device.device->unplug(); });
    QVERIFY(waitUntil([&] { return messagesLogged().size() > before; }, 40000));
    // A few checks later it is still the one message.
    waitUntil([] { return false; }, 2500);
    QCOMPARE(messagesLogged().mid(before), QStringList { "Уведомление: " + notFoundText });

    QVERIFY(device.call([this] { return device.device->plugIn(); }));
    QCOMPARE(connectDevice(*adb, device), QString());
    QVERIFY(waitUntil([&] { return messagesLogged().size() > before + 1; }, 40000));
    QVERIFY(tunnelIsUp());
    QCOMPARE(messagesLogged().mid(before),
             QStringList({ "Уведомление: " + notFoundText, "Уведомление: " + connectedText }));
    verifyTunnel();
}

void TestMainWindow::relayKilledFromOutsideIsRestarted()
{
    const QList<qint64> before = relayPids();
    QCOMPARE(before.size(), 1);
    QCOMPARE(::kill(pid_t(before.first()), SIGKILL), 0);

    QVERIFY(withinTwoChecks([&] {
        const QList<qint64> now = relayPids();
        return now.size() == 1 && now.first() != before.first() && tunnelIsUp();
    }));
    verifyTunnel();
}

void TestMainWindow::adbServerKilledFromOutsideIsReplaced()
{
    const qint64 oldServer = adb->serverPid();
    QVERIFY(oldServer != 0);
    adb->killServer();

    // The next check starts a new server from the deployed adb; its "daemon not
    // running; starting now" lines go to stderr.
    QVERIFY(withinTwoChecks([&] {
        const qint64 server = adb->serverPid();
        return server != 0 && server != oldServer;
    }));
    QCOMPARE(procinfo::executableOf(adb->serverPid()), temp->filePath("adb.exe"));
    // A new server knows no TCP device (it would find a USB one by itself), so the
    // window reports none until the device is connected to it.
    QTRY_COMPARE_WITH_TIMEOUT(shownText(), notFoundText, 10000);

    QCOMPARE(connectDevice(*adb, device), QString());
    QVERIFY2(withinTwoChecks([this] { return tunnelIsUp(); }), qPrintable(shownText() + " / rule: " + ruleOnDevice()));
    verifyTunnel();
}

void TestMainWindow::ruleRemovedOnTheDeviceIsSetAgain()
{
    QCOMPARE(ruleOnDevice(), relayRemote);
    device.call([this] { device.device->removeAllReverseRules(); });
    QVERIFY2(withinTwoChecks([this] { return tunnelIsUp(); }), qPrintable(shownText() + " / rule: " + ruleOnDevice()));
    verifyTunnel();
}

void TestMainWindow::forwardRemovedIsSetAgain_data()
{
    QTest::addColumn<QStringList>("removal");
    QTest::addColumn<bool>("foreignStays");  // whether the removal spares another tool's forward

    QTest::newRow("one forward") << QStringList { "forward", "--remove", "tcp:54346" } << true;
    QTest::newRow("all forwards") << QStringList { "forward", "--remove-all" } << false;
}

// Another tool takes our forwards away while the rule stands: the shop's software loses
// the terminal's services though the window says «Интернет подключен». Another tool's
// forward is neither touched nor set again.
void TestMainWindow::forwardRemovedIsSetAgain()
{
    QFETCH(QStringList, removal);
    QFETCH(bool, foreignStays);

    QVERIFY(tunnelIsUp());
    const QString serial = device.call([this] { return device.device->serial(); });
    const QByteArray foreign = QByteArray("tcp:") + QByteArray::number(freeLoopbackPort());
    QCOMPARE(adb->run({ "-s", serial, "forward", foreign, "tcp:9999" }).exitCode, 0);
    // Read from adb's list: a probe that binds the ports would stand in the way of adb's own bind.
    QByteArray forwards;
    const auto oursListed = [&] {
        forwards = adb->run({ "forward", "--list" }).out;
        int listed = 0;
        for (quint16 port : forwardPorts) {
            const QByteArray spec = "tcp:" + QByteArray::number(port);
            listed += forwards.count(spec + ' ' + spec + '\n');
        }
        return listed;
    };
    QCOMPARE(oursListed(), 3);
    QCOMPARE(adb->run(removal).exitCode, 0);

    QElapsedTimer sinceRemoval;
    sinceRemoval.start();
    QVERIFY2(oursListed() < 3, forwards.constData());
    QVERIFY2(waitUntil([&] { return oursListed() == 3; }, 15000), forwards.constData());
    qInfo("the forwards stood again %lld ms after their removal", sinceRemoval.elapsed());
    QCOMPARE(forwards.contains(foreign + " tcp:9999"), foreignStays);
    verifyTunnel();
    if (foreignStays)
        QCOMPARE(adb->run({ "forward", "--remove", foreign }).exitCode, 0);
}

QTEST_MAIN(TestMainWindow)

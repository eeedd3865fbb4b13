// The product's own classes with the real adb (deployed from the bundle, as the
// product does) and the stand-in relay, against an emulated device, through a
// life of plugging, unplugging and things killed from outside. The scenarios run
// in order on one window, each starting where the one before left off.
//
// Needs the product's fixed ports 31416 and 54345-54347 (CTest lock "product-ports").

#include "adbharness.h"
#include "devicethread.h"
#include "emulateddevice.h"
#include "eventlog.h"
#include "mainwindow.h"
#include "procinfo.h"
#include "productprocess.h"
#include "testsupport.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <type_traits>

namespace {

const QString notFoundText = QStringLiteral("Устройство не найдено");
const QString connectedText = QStringLiteral("Интернет подключен");
const QString settingUpText = QStringLiteral("Настройка устройства...");
const QString noTerminalText = QStringLiteral("Терминал не подключился к интернету");
const QString relaySocket = QStringLiteral("localabstract:gnirehtet");
const QString relayRemote = QStringLiteral("tcp:31416");
const quint16 forwardPorts[] = { 54345, 54346, 54347 };

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void withoutDeviceKeepsChecking();
    void attachedDeviceGetsTheTunnel();
    void unpluggedAndPluggedAgain();
    void nobodyLookingIsToldOfLossAndReturn();
    void relayKilledFromOutsideIsRestarted();
    void adbServerKilledFromOutsideIsReplaced();
    void ruleRemovedOnTheDeviceIsSetAgain();
    void forwardRemovedIsSetAgain_data();
    void forwardRemovedIsSetAgain();
    void plugAndUnplugSeenWithoutThePoll();
    void trackerComesBack_data();
    void trackerComesBack();
    void terminalOutOfTheTunnel();
    void hungDeviceLeavesTheWindowAnswering();
    void quitDuringHangEndsAtOnce();

private:
    QString shownText() const { return window->ui->text_label->text(); }
    QString ruleOnDevice();
    QList<qint64> relayPids() const;
    qint64 trackerPid() const;
    bool withinTwoChecks(const std::function<bool()> &done);
    bool tunnelIsUp();
    void verifyTunnel();
    QStringList messagesLogged() const;

    std::unique_ptr<TempLocation> temp;
    std::unique_ptr<EventLog> eventLog;
    std::unique_ptr<RealAdb> adb;
    std::unique_ptr<MainWindow> window;
    DeviceThread device;
    std::unique_ptr<ScopedVariable> serverPort;
};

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
    QSignalSpy checks(&window->processHelper, &ProcessHelper::commandExitCode);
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

// Everything the product sets up carries bytes, and the window says so.
void TestMainWindow::verifyTunnel()
{
    QCOMPARE(shownText(), connectedText);
    const QString fault = device.call([this] { return tunnelFault(*device.device); });
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(relayPids().size(), 1);
}

void TestMainWindow::withoutDeviceKeepsChecking()
{
    window = std::make_unique<MainWindow>(eventLog.get());
    // The constructor's check started adb's server: from the deployed copy.
    QTRY_VERIFY_WITH_TIMEOUT(window->pollTimer->isActive(), 20000);
    QCOMPARE(fileHash(temp->filePath("adb.exe")), fileHash(BUNDLED_ADB));
    QCOMPARE(fileHash(temp->filePath("gnirehtet.exe")), fileHash(STANDIN_RELAY));
    QVERIFY(adb->serverPid() != 0);
    QCOMPARE(procinfo::executableOf(adb->serverPid()), temp->filePath("adb.exe"));
    QCOMPARE(shownText(), notFoundText);

    QSignalSpy checks(&window->processHelper, &ProcessHelper::commandExitCode);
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

// adb's own report of the device's coming and going starts the check: with the poll
// switched off, the window still follows plug and unplug.
void TestMainWindow::plugAndUnplugSeenWithoutThePoll()
{
    QVERIFY(tunnelIsUp());
    QVERIFY(trackerPid() != 0);
    QObject::disconnect(window->pollTimer, &QTimer::timeout, window.get(), nullptr);
    const auto pollAgain = qScopeGuard([this] {
        QObject::connect(window->pollTimer, &QTimer::timeout, window.get(), [this] { window->checkConnection(); });
        window->checkConnection();
    });
    QSignalSpy polls(window->pollTimer, &QTimer::timeout);

    // A USB device's transport goes with its cable at once; adb keeps a TCP one and
    // retries it for seconds, so here the cable is adb's "disconnect".
    const QString serial = device.call([this] { return device.device->serial(); });
    adb->run({ "disconnect", serial });
    device.call([this] { device.device->unplug(); });
    QVERIFY2(waitUntil([this] { return shownText() == notFoundText; }, 10000), qPrintable(shownText()));

    QVERIFY(device.call([this] { return device.device->plugIn(); }));
    QCOMPARE(connectDevice(*adb, device), QString());
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 10000), qPrintable(shownText() + " / rule: " + ruleOnDevice()));
    qInfo("%d poll expiries meanwhile, none of which started a check", int(polls.count()));
    verifyTunnel();
}

void TestMainWindow::trackerComesBack_data()
{
    QTest::addColumn<bool>("serverKilled");

    QTest::newRow("tracker killed") << false;
    QTest::newRow("server killed") << true;
}

// The tracker follows its server: it is started again when it ends, within a check or two.
void TestMainWindow::trackerComesBack()
{
    QFETCH(bool, serverKilled);

    const qint64 before = trackerPid();
    QVERIFY(before != 0);
    if (serverKilled)
        adb->killServer();
    else
        QCOMPARE(::kill(pid_t(before), SIGKILL), 0);
    QVERIFY(withinTwoChecks([&] { return trackerPid() != 0 && trackerPid() != before; }));

    if (serverKilled) {
        // A new server knows no TCP device until it is connected to it.
        QCOMPARE(connectDevice(*adb, device), QString());
    }
    QVERIFY2(withinTwoChecks([this] { return tunnelIsUp(); }), qPrintable(shownText() + " / rule: " + ruleOnDevice()));
    verifyTunnel();
}

// The PC's half alone is no internet: the terminal's own tunnel client must be in. The relay's
// report of it coming and going is what starts the check, so the poll is off where it counts.
void TestMainWindow::terminalOutOfTheTunnel()
{
    QVERIFY(tunnelIsUp());
    const auto setClient = [this](bool on) { device.call([this, on] { device.terminal->setEnabled(on); }); };
    const auto setPolling = [this](bool on) {
        if (!on) {
            QObject::disconnect(window->pollTimer, &QTimer::timeout, window.get(), nullptr);
            return;
        }
        QObject::connect(window->pollTimer, &QTimer::timeout, window.get(), [this] { window->checkConnection(); });
        window->checkConnection();
    };
    const auto restore = qScopeGuard([&] {
        setClient(true);
        setPolling(true);
    });

    // Its app stops while the cable stays: the state goes at once, told by the relay.
    setPolling(false);
    setClient(false);
    QVERIFY2(waitUntil([this] { return shownText() == settingUpText; }, 5000), qPrintable(shownText()));
    QCOMPARE(ruleOnDevice(), relayRemote);

    // Plugged in again with the app still stopped: never «Интернет подключен», and once its
    // client has had time to come in, the window says it has not.
    setPolling(true);
    const QString serial = device.call([this] { return device.device->serial(); });
    adb->run({ "disconnect", serial });
    device.call([this] { device.device->unplug(); });
    QVERIFY2(waitUntil([this] { return shownText() == notFoundText; }, 10000), qPrintable(shownText()));
    QVERIFY(device.call([this] { return device.device->plugIn(); }));
    QCOMPARE(connectDevice(*adb, device), QString());
    QStringList seen;
    QVERIFY2(waitUntil([&] {
        if (seen.isEmpty() || seen.last() != shownText())
            seen << shownText();
        return shownText() == noTerminalText;
    }, 20000), qPrintable(seen.join(" / ")));
    QVERIFY2(!seen.contains(connectedText), qPrintable(seen.join(" / ")));
    QCOMPARE(ruleOnDevice(), relayRemote);

    // The app comes back: its connection alone brings the state.
    setPolling(false);
    setClient(true);
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 10000), qPrintable(shownText()));
    verifyTunnel();
}

// A device that takes requests and never answers them hangs every adb command; the
// window must keep answering and reconnect soon after the device answers again.
void TestMainWindow::hungDeviceLeavesTheWindowAnswering()
{
    QVERIFY(tunnelIsUp());
    QSignalSpy checks(&window->processHelper, &ProcessHelper::commandExitCode);
    qint64 longestGap = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    sinceTick.start();
    ticker.start(20);

    device.call([this] { device.device->setAnswering(false); });
    // A list killed after its bound ends as a crash.
    const auto killedChecks = [&checks] {
        return std::count_if(checks.begin(), checks.end(), [](const QList<QVariant> &check) {
            return check.at(1).value<QProcess::ExitStatus>() == QProcess::CrashExit;
        });
    };
    QVERIFY(waitUntil([&] { return killedChecks() >= 2; }, 30000));
    QVERIFY2(longestGap < 200, qPrintable(QString("the event loop stood still for %1 ms").arg(longestGap)));
    QCOMPARE(shownText(), notFoundText);

    device.call([this] { device.device->setAnswering(true); });
    QElapsedTimer recovery;
    recovery.start();
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 15000), qPrintable(shownText()));
    qInfo("connected again %lld ms after the device answered; the event loop stood still for %lld ms at the most",
          recovery.elapsed(), longestGap);
    QVERIFY2(recovery.elapsed() < 11000, qPrintable(QString::number(recovery.elapsed())));
    QVERIFY2(longestGap < 200, qPrintable(QString("the event loop stood still for %1 ms").arg(longestGap)));
    verifyTunnel();
}

// «Выход» while adb hangs ends the event loop at once, and the window takes every
// child with it. Taking our rule away is bounded to a second.
void TestMainWindow::quitDuringHangEndsAtOnce()
{
    QSignalSpy checks(&window->processHelper, &ProcessHelper::commandExitCode);
    device.call([this] { device.device->setAnswering(false); });
    // A check is hanging once the one after the first killed list has started.
    QVERIFY(checks.wait(15000));
    QTest::qWait(1500);
    QVERIFY(!procinfo::childrenRunning(QCoreApplication::applicationPid(), temp->filePath("adb.exe")).isEmpty());
    QCOMPARE(relayPids().size(), 1);

    QTimer::singleShot(0, window->quitAction, &QAction::trigger);
    QElapsedTimer quitting;
    quitting.start();
    QCoreApplication::exec();
    window.reset();
    qInfo("event loop ended and window gone %lld ms after «Выход»", quitting.elapsed());
    QVERIFY2(quitting.elapsed() < 2000, qPrintable(QString::number(quitting.elapsed())));
    // No child left, not even a zombie: the ids are gone from /proc.
    QCOMPARE(procinfo::childrenOf(QCoreApplication::applicationPid()), QList<qint64>());
    device.call([this] { device.device->setAnswering(true); });
}

QTEST_MAIN(TestMainWindow)
#include "tst_endtoend.moc"

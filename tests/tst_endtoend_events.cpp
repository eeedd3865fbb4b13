// What starts a check without the poll (adb's tracker, the relay's report of the
// terminal), and a device that hangs.

#include "tst_endtoend.h"
#include "emulateddevice.h"
#include "procinfo.h"
#include "productprocess.h"

#include <QAction>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <csignal>

// The cable out until the window says so, and in again. A USB device's transport goes with
// its cable at once; adb keeps a TCP one and retries it for seconds, so here the cable is
// adb's "disconnect".
void TestMainWindow::replug()
{
    const QString serial = device.call([this] { return device.device->serial(); });
    adb->run({ "disconnect", serial });
    device.call([this] { device.device->unplug(); });
    QVERIFY2(waitUntil([this] { return shownText() == notFoundText; }, 10000), qPrintable(shownText()));
    // The kernel may hold the device's port for a moment after its cable went out.
    QVERIFY(waitUntil([this] { return device.call([this] { return device.device->plugIn(); }); }, 5000));
    QCOMPARE(connectDevice(*adb, device), QString());
}

// adb's own report of the device's coming and going starts the check: with the poll
// switched off, the window still follows plug and unplug.
void TestMainWindow::plugAndUnplugSeenWithoutThePoll()
{
    QVERIFY(tunnelIsUp());
    QVERIFY(trackerPid() != 0);
    QObject::disconnect(window->supervisor.pollTimer, &QTimer::timeout, &window->supervisor, nullptr);
    const auto pollAgain = qScopeGuard([this] {
        QObject::connect(window->supervisor.pollTimer, &QTimer::timeout, window.get(), [this] { window->supervisor.checkConnection(); });
        window->supervisor.checkConnection();
    });
    QSignalSpy polls(window->supervisor.pollTimer, &QTimer::timeout);

    CHECK(replug());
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
    QVERIFY2(withinTwoChecks([&] { return trackerPid() != 0 && trackerPid() != before; }),
             qPrintable(QString("check phase %1, poll %2, tracker's process state %3").arg(int(window->supervisor.check.phase))
                        .arg(window->supervisor.pollTimer->isActive()).arg(int(window->supervisor.processHelper.trackProcess.state()))));

    if (serverKilled) {
        // A new server knows no TCP device until it is connected to it.
        QCOMPARE(connectDevice(*adb, device), QString());
    }
    QVERIFY2(withinTwoChecks([this] { return tunnelIsUp(); }), qPrintable(shownText() + " / rule: " + ruleOnDevice()));
    verifyTunnel();
}

// The PC's half alone is no internet: the terminal's own tunnel client must be in. The relay's
// report of it coming and going is what starts the check, so the poll is off: no check comes
// either that could start the client from the PC (tst_endtoend_client.cpp).
void TestMainWindow::terminalOutOfTheTunnel()
{
    QVERIFY(tunnelIsUp());
    const auto setPolling = [this](bool on) {
        if (!on) {
            QObject::disconnect(window->supervisor.pollTimer, &QTimer::timeout, &window->supervisor, nullptr);
            return;
        }
        QObject::connect(window->supervisor.pollTimer, &QTimer::timeout, window.get(), [this] { window->supervisor.checkConnection(); });
        window->supervisor.checkConnection();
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

    // The app comes back: its connection alone brings the state.
    setClient(true);
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 10000), qPrintable(shownText()));
    verifyTunnel();
}

// A device that takes requests and never answers them hangs every adb command; the
// window must keep answering and reconnect soon after the device answers again.
void TestMainWindow::hungDeviceLeavesTheWindowAnswering()
{
    QVERIFY(tunnelIsUp());
    QSignalSpy checks(&window->supervisor.processHelper, &ProcessHelper::commandExitCode);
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
    QSignalSpy checks(&window->supervisor.processHelper, &ProcessHelper::commandExitCode);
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

// The terminal's tunnel client started from the PC: after a plug-in and when it stops with
// the cable in, in the form that the app's release takes, a running one restarted at a
// replug, never while it is in, a refused start and a missing app named, a hung shell never
// waited on.

#include "tst_endtoend.h"
#include "emulateddevice.h"
#include "cycle/clientstarter.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>

namespace {

// The shell commands' kinds; a start may name the PC's DNS servers after its words.
const struct {
    QString command;
    QString kind;
} clientCommands[] = {
    { "am start -a com.genymobile.gnirehtet.START -n com.genymobile.gnirehtet/.GnirehtetActivity", "start" },
    { "am start -a com.genymobile.gnirehtet.STOP -n com.genymobile.gnirehtet/.GnirehtetActivity", "stop" },
    { "am broadcast -a com.genymobile.gnirehtet.START -n com.genymobile.gnirehtet/.GnirehtetControlReceiver",
      "broadcast start" },
    { "am broadcast -a com.genymobile.gnirehtet.STOP -n com.genymobile.gnirehtet/.GnirehtetControlReceiver",
      "broadcast stop" },
    { "pm path com.genymobile.gnirehtet", "pm path" },
};

} // namespace

QStringList TestMainWindow::clientCalls()
{
    QStringList kinds;
    for (const QString &command : shellCommands()) {
        // Reads of the terminal's VPN settings change nothing there.
        if (command.startsWith("appops get ") || command.startsWith("settings get "))
            continue;
        QString kind = command;
        for (const auto &known : clientCommands) {
            if (command == known.command || command.startsWith(known.command + " --esa dnsServers "))
                kind = known.kind;
        }
        kinds << kind;
    }
    return kinds;
}

void TestMainWindow::setRelease(EmulatedDevice::AppRelease release)
{
    device.call([this, release] { device.device->setTunnelAppRelease(release); });
}

void TestMainWindow::setClient(bool on)
{
    device.call([this, on] { device.terminal->setEnabled(on); });
}

QStringList TestMainWindow::shellCommands()
{
    return device.call([this] { return device.device->shellCommands(); });
}

// The log's events that begin so, without their time, oldest first.
QStringList TestMainWindow::logged(const QString &start) const
{
    QStringList events;
    for (const QString &line : QString::fromUtf8(readFile(eventLog->filePath())).split('\n')) {
        if (line.mid(24).startsWith(start))
            events << line.mid(24);
    }
    return events;
}

// Plugged in with its app stopped (after a reboot or an update): the PC starts it, and
// nobody has to touch the terminal.
void TestMainWindow::clientStoppedAtPlugInIsStarted()
{
    QVERIFY(tunnelIsUp());
    const int startsLogged = logged("Запуск клиента туннеля").size();
    setClient(false);
    CHECK(replug());
    device.call([this] { device.device->clearShellCommands(); });
    QVERIFY2(withinTwoChecks([this] { return tunnelIsUp(); }), qPrintable(shownText() + " / rule: " + ruleOnDevice()));
    verifyTunnel();
    // A client slower than the restart's moment is restarted; the package may have been asked
    // too, by a check that came before it was in.
    QCOMPARE(clientCalls().value(0), "start");
    QVERIFY2(!clientCalls().contains("broadcast start"), qPrintable(clientCalls().join(", ")));
    // The start's answer may come after the client it started.
    QVERIFY(waitUntil([&] { return logged("Запуск клиента туннеля").size() > startsLogged; }, 10000));
    const QStringList starts = logged("Запуск клиента туннеля").mid(startsLogged);
    QVERIFY2(starts.first().startsWith("Запуск клиента туннеля на терминале (am start, DNS "), qPrintable(starts.first()));
    QVERIFY2(starts.first().contains("код 0, Starting: Intent { act=com.genymobile.gnirehtet.START "
                                     "cmp=com.genymobile.gnirehtet/.GnirehtetActivity"),
             qPrintable(starts.first()));
}

// A release up to 2.3 has no activity: it is started by its broadcast, which Android reports
// "completed" to any release.
void TestMainWindow::oldReleaseStartedByBroadcast()
{
    QVERIFY(tunnelIsUp());
    setRelease(EmulatedDevice::AppRelease::V2_3);
    const auto restore = qScopeGuard([this] { setRelease(EmulatedDevice::AppRelease::V2_5_1); });
    setClient(false);
    CHECK(replug());
    device.call([this] { device.device->clearShellCommands(); });
    QVERIFY2(withinTwoChecks([this] { return tunnelIsUp(); }), qPrintable(shownText() + " / " + clientCalls().join(", ")));
    verifyTunnel();
    QCOMPARE(clientCalls().mid(0, 2), QStringList({ "start", "broadcast start" }));
    // The activity is not tried again for this plug-in.
    QCOMPARE(clientCalls().count("start"), 1);
    QCOMPARE(clientCalls().filter("stop"), clientCalls().contains("broadcast stop") ? QStringList { "broadcast stop" }
                                                                                    : QStringList());
}

// MIUI with «Отладка по USB (настройки безопасности)» off: Android refuses adb's shell the
// start, the window names the setting, and nothing pretends that the start went out.
void TestMainWindow::refusedStartIsNamed()
{
    QVERIFY(tunnelIsUp());
    device.call([this] { device.device->setShellMayStartApp(false); });
    const auto restore = qScopeGuard([this] {
        device.call([this] { device.device->setShellMayStartApp(true); });
        setClient(true);
    });
    setClient(false);
    CHECK(replug());
    device.call([this] { device.device->clearShellCommands(); });
    QVERIFY2(waitUntil([this] { return shownText() == startRefusedText; }, 20000), qPrintable(shownText()));
    QCOMPARE(ruleOnDevice(), relayRemote);
    // No restart: a shell that may not start the app may not stop it either.
    QCOMPARE(clientCalls().mid(0, 2), QStringList({ "start", "pm path" }));
    const QStringList refusals = logged("Запуск клиента туннеля").filter("SecurityException");
    QVERIFY(!refusals.isEmpty());
    QVERIFY2(refusals.last().contains("requires android.permission.WRITE_SECURE_SETTINGS"), qPrintable(refusals.last()));
    QCOMPARE(logged("Терминал не даёт adb запустить клиент туннеля").size(), 1);

    // The setting switched on and the app started on the terminal: our rule takes it in.
    device.call([this] { device.device->setShellMayStartApp(true); });
    setClient(true);
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 10000), qPrintable(shownText()));
}

// A running client (the app's own pace: one try 5 s after a failure, nothing for a new rule)
// is restarted at each plug-in, once, and comes in at its fresh start rather than at its next
// try; the benchmark measures how soon.
void TestMainWindow::runningClientRestartedAtReplug()
{
    QVERIFY(tunnelIsUp());
    device.call([this] { device.terminal->setOwnRetry(true); });
    const auto restore = qScopeGuard([this] { device.call([this] { device.terminal->setOwnRetry(false); }); });
    int restarts = 0;
    for (int plug = 0; plug < 5; ++plug) {
        const QString serial = device.call([this] { return device.device->serial(); });
        adb->run({ "disconnect", serial });
        device.call([this] { device.device->unplug(); });
        QVERIFY2(waitUntil([this] { return shownText() == notFoundText; }, 10000), qPrintable(shownText()));
        // At any moment of the client's 5 s between tries.
        waitUntil([] { return false; }, QRandomGenerator::global()->bounded(5000));
        device.call([this] { device.device->clearShellCommands(); });
        QVERIFY(device.call([this] { return device.device->plugIn(); }));
        QCOMPARE(connectDevice(*adb, device), QString());
        QElapsedTimer plugged;
        plugged.start();
        QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 10000), qPrintable(shownText()));
        const QStringList calls = clientCalls();
        qInfo("replug %d: in the tunnel %lld ms after adb connected; %s", plug, plugged.elapsed(),
              qPrintable(calls.join(", ")));
        QVERIFY2(calls.count("stop") <= 1, qPrintable(calls.join(", ")));
        if (calls.contains("stop")) {
            ++restarts;
            QCOMPARE(calls.value(calls.indexOf("stop") + 1), "start");
        }
    }
    // Its own try falls into the 300 ms before the restart only now and then.
    QVERIFY(restarts >= 3);
}

// Its app stops while the cable stays: out for 5 s with our rule in place, it is started again.
void TestMainWindow::clientStoppedWithTheCableInIsStarted()
{
    QVERIFY(tunnelIsUp());
    device.call([this] { device.device->clearShellCommands(); });
    setClient(false);
    QElapsedTimer stopped;
    stopped.start();
    QVERIFY2(waitUntil([this] { return shownText() == settingUpText; }, 5000), qPrintable(shownText()));
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 15000), qPrintable(shownText()));
    qInfo("in the tunnel again %lld ms after its app stopped", stopped.elapsed());
    QVERIFY(stopped.elapsed() >= 5000);
    verifyTunnel();
    // It was in since its plug-in: no restart, one start.
    QCOMPARE(clientCalls(), QStringList { "start" });
}

// A client in the tunnel is never started again, however long it stays: no shell at all.
void TestMainWindow::clientInTheTunnelIsLeftAlone()
{
    QVERIFY(tunnelIsUp());
    device.call([this] { device.device->clearShellCommands(); });
    QSignalSpy checks(&window->supervisor.processHelper, &ProcessHelper::commandExitCode);
    // Past the 5 s after which a client out of the tunnel would be started.
    QVERIFY(!waitUntil([this] { return !tunnelIsUp() || !shellCommands().isEmpty(); }, 8000));
    QVERIFY2(checks.size() >= 5, qPrintable(QString::number(checks.size())));
    QCOMPARE(shellCommands(), QStringList());
}

void TestMainWindow::startAfresh()
{
    window.reset();
    window = std::make_unique<Product>(eventLog.get());
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 20000), qPrintable(shownText()));
}

// A fresh install of the app, whose VPN consent was never given: the PC gives it before the
// first start, so nothing comes up on the terminal's screen; at the next plug-in it is known.
void TestMainWindow::consentGivenFromThePc()
{
    QVERIFY(tunnelIsUp());
    CHECK(startAfresh());
    device.call([this] { device.device->setVpnConsent(EmulatedDevice::VpnOpMode::Unset); });
    const auto restore = qScopeGuard([this] { setClient(true); });
    const auto writes = [this] { return shellCommands().filter("appops set ").size(); };
    for (int plugIn = 0; plugIn < 2; ++plugIn) {
        setClient(false);
        CHECK(replug());
        if (plugIn == 0)
            device.call([this] { device.device->clearShellCommands(); });
        QVERIFY2(withinTwoChecks([this] { return tunnelIsUp(); }),
                 qPrintable(shownText() + " / " + shellCommands().join(", ") + " / "
                            + logged("Разрешение").join(", ") + " / " + logged("Запуск клиента").join(", ")));
        QVERIFY(!device.call([this] { return device.device->consentDialogShown(); }));
    }
    QCOMPARE(writes(), 1);
    QCOMPARE(shellCommands().filter("appops get ").size(), 1);
    QCOMPARE(shellCommands().filter("appops set ").first(),
             QString("appops set com.genymobile.gnirehtet ACTIVATE_VPN allow"));
    QCOMPARE(logged("Разрешение VPN для клиента туннеля дано с компьютера").size(), 1);
}

// A shell without the right to give it: the dialog is on the terminal's screen from the first
// start on, the window asks for the tap at once, and the tap brings the terminal in.
void TestMainWindow::consentTapAskedFor()
{
    QVERIFY(tunnelIsUp());
    CHECK(startAfresh());
    device.call([this] {
        device.device->setVpnConsent(EmulatedDevice::VpnOpMode::Unset);
        device.device->setShellMayManageAppOps(false);
    });
    const auto restore = qScopeGuard([this] {
        device.call([this] {
            device.device->setShellMayManageAppOps(true);
            device.device->tapConsentCancel();
            device.device->setVpnConsent(EmulatedDevice::VpnOpMode::Allow);
        });
        setClient(true);
    });
    setClient(false);
    CHECK(replug());
    QElapsedTimer sincePlugIn;
    sincePlugIn.start();
    QVERIFY2(waitUntil([this] { return shownText() == consentText; }, 10000), qPrintable(shownText()));
    qInfo("the tap asked for %lld ms after the plug-in", sincePlugIn.elapsed());
    QVERIFY(waitUntil([this] { return device.call([this] { return device.device->consentDialogShown(); }); }, 5000));
    QVERIFY(!logged("Терминал не даёт дать разрешение VPN с компьютера").isEmpty()
            || !logged("Разрешение VPN не прочитать с компьютера").isEmpty());

    QVERIFY(device.call([this] { return device.device->tapConsentOk(); }));
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 10000), qPrintable(shownText()));
    verifyTunnel();
}

// Another app set as the always-on VPN: Android refuses ours without a word; the window names
// that app, and the terminal comes in soon after it is switched off.
void TestMainWindow::otherAlwaysOnVpnNamed()
{
    QVERIFY2(tunnelIsUp(), qPrintable(shownText()));
    const QString other = QStringLiteral("com.example.securevpn");
    device.call([this, other] { device.device->setAlwaysOnVpn(other, false); });
    const auto restore = qScopeGuard([this] {
        device.call([this] { device.device->setAlwaysOnVpn(QString(), false); });
        setClient(true);
    });
    setClient(false);
    CHECK(replug());
    QVERIFY2(waitUntil([&] { return shownText() == "Отключите VPN: " + other; }, 20000),
             qPrintable(shownText()));

    device.call([this] { device.device->setAlwaysOnVpn(QString(), false); });
    QElapsedTimer sinceCure;
    sinceCure.start();
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 10000), qPrintable(shownText()));
    qInfo("in the tunnel %lld ms after the other VPN was switched off", sinceCure.elapsed());
    verifyTunnel();
}

// A terminal without the app: the window names that, our rule stays for an app that may come,
// and after the first pass no start is sent until the terminal is plugged in again.
void TestMainWindow::missingAppIsNamed()
{
    QVERIFY(tunnelIsUp());
    const int missingLogged = logged("На терминале нет приложения").size();
    device.call([this] { device.device->setTunnelAppInstalled(false); });
    const auto restore = qScopeGuard([this] {
        device.call([this] { device.device->setTunnelAppInstalled(true); });
        setClient(true);
    });
    setClient(false);
    CHECK(replug());
    device.call([this] { device.device->clearShellCommands(); });
    QVERIFY2(waitUntil([this] { return shownText() == noAppText; }, 20000), qPrintable(shownText()));
    QCOMPARE(ruleOnDevice(), relayRemote);
    waitUntil([] { return false; }, 6000);
    QCOMPARE(shownText(), noAppText);
    // No activity on the terminal: the broadcast of a release up to 2.3, then "pm path" tells.
    QCOMPARE(clientCalls(), QStringList({ "start", "broadcast start", "broadcast stop", "broadcast start", "pm path" }));
    QCOMPARE(logged("На терминале нет приложения").mid(missingLogged),
             QStringList { "На терминале нет приложения com.genymobile.gnirehtet (pm path)" });

    // Installed and started on the terminal: our rule takes it in at once.
    device.call([this] { device.device->setTunnelAppInstalled(true); });
    setClient(true);
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 10000), qPrintable(shownText()));
    verifyTunnel();
}

// A terminal whose shell takes the start in and never answers: the checks go on beside it,
// the start is ended at its bound, and none other is sent meanwhile.
void TestMainWindow::hungShellNeverHoldsTheChecks()
{
    // A new plug-in, so that no start made before is counted against this one.
    CHECK(replug());
    QVERIFY2(withinTwoChecks([this] { return tunnelIsUp(); }), qPrintable(shownText()));
    device.call([this] { device.device->setShellHung(true); });
    const auto restore = qScopeGuard([this] {
        device.call([this] { device.device->setShellHung(false); });
        setClient(true);
    });
    device.call([this] { device.device->clearShellCommands(); });
    qint64 longestGap = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    sinceTick.start();
    ticker.start(20);

    setClient(false);
    QVERIFY(waitUntil([this] { return !shellCommands().isEmpty(); }, 10000));
    QElapsedTimer sinceStart;
    sinceStart.start();
    QSignalSpy checks(&window->supervisor.processHelper, &ProcessHelper::commandExitCode);
    QSignalSpy calls(window->supervisor.clientStarter, &ClientStarter::event);
    QVERIFY(calls.wait(8000));
    qInfo("the hung start ended %lld ms after it reached the terminal, %d checks' lists meanwhile",
          sinceStart.elapsed(), int(checks.size()));
    // The first call of the plug-in, the start or the read of the VPN consent before it.
    QVERIFY2(calls.first().at(0).toString().endsWith("adb не ответил и остановлен"),
             qPrintable(calls.first().at(0).toString()));
    QVERIFY2(checks.size() >= 3, qPrintable(QString::number(checks.size())));
    QVERIFY2(clientCalls().size() <= 1 && clientCalls().count("start") == clientCalls().size(),
             qPrintable(clientCalls().join(", ")));
    QVERIFY2(longestGap < 200, qPrintable(QString("the event loop stood still for %1 ms").arg(longestGap)));

    // The shell answers again: the next start brings the client in.
    device.call([this] { device.device->setShellHung(false); });
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 20000), qPrintable(shownText()));
    QVERIFY2(longestGap < 200, qPrintable(QString("the event loop stood still for %1 ms").arg(longestGap)));
    verifyTunnel();
}

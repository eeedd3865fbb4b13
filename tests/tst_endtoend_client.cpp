// The terminal's tunnel client started from the PC: after a plug-in and when it stops with
// the cable in, never while it is in, a missing app named, a hung shell never waited on.

#include "tst_endtoend.h"
#include "emulateddevice.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>

namespace {

const QString startCommand = QStringLiteral("am broadcast -a com.genymobile.gnirehtet.START "
                                            "-n com.genymobile.gnirehtet/.GnirehtetControlReceiver");
const QString packageQuery = QStringLiteral("pm path com.genymobile.gnirehtet");

} // namespace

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
    // The package may have been asked too, by a check that came before the client was in.
    QCOMPARE(shellCommands().value(0), startCommand);
    QCOMPARE(shellCommands().count(startCommand), 1);
    const QStringList starts = logged("Запуск клиента туннеля").mid(startsLogged);
    QCOMPARE(starts.size(), 1);
    QVERIFY2(starts.first().endsWith("код 0, Broadcasting: Intent { act=com.genymobile.gnirehtet.START flg=0x400000 "
                                     "cmp=com.genymobile.gnirehtet/.GnirehtetControlReceiver }"),
             qPrintable(starts.first()));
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
    QCOMPARE(shellCommands().value(0), startCommand);
    QCOMPARE(shellCommands().count(startCommand), 1);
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

// The VPN's first start asks the terminal's user: the starts do not bring the client in, and
// the window says what is left to do there. Two starts come sooner, the rest once in 30 s.
void TestMainWindow::clientAwaitingConsentOnTheTerminal()
{
    QVERIFY(tunnelIsUp());
    device.call([this] { device.terminal->setAwaitingConsent(true); });
    const auto restore = qScopeGuard([this] {
        device.call([this] { device.terminal->setAwaitingConsent(false); });
        setClient(true);
    });
    setClient(false);
    CHECK(replug());
    device.call([this] { device.device->clearShellCommands(); });
    QStringList seen;
    QVERIFY2(waitUntil([&] {
        if (seen.isEmpty() || seen.last() != shownText())
            seen << shownText();
        return shownText() == noTerminalText;
    }, 20000), qPrintable(seen.join(" / ")));
    QVERIFY2(!seen.contains(connectedText), qPrintable(seen.join(" / ")));
    QCOMPARE(ruleOnDevice(), relayRemote);
    // A few checks more: the third start waits for its 30 s.
    waitUntil([] { return false; }, 3000);
    QCOMPARE(shellCommands(), QStringList({ startCommand, packageQuery, startCommand }));
    QCOMPARE(shownText(), noTerminalText);

    // The user allows it on the terminal's screen: the client comes in.
    device.call([this] { device.terminal->setAwaitingConsent(false); });
    setClient(true);
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 10000), qPrintable(shownText()));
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
    QCOMPARE(shellCommands(), QStringList({ startCommand, packageQuery }));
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
    QSignalSpy calls(&window->supervisor.processHelper, &ProcessHelper::clientCallFinished);
    QVERIFY(calls.wait(8000));
    qInfo("the hung start ended %lld ms after it reached the terminal, %d checks' lists meanwhile",
          sinceStart.elapsed(), int(checks.size()));
    QCOMPARE(calls.first().at(1).value<QProcess::ExitStatus>(), QProcess::CrashExit);
    QVERIFY2(checks.size() >= 3, qPrintable(QString::number(checks.size())));
    QCOMPARE(shellCommands(), QStringList { startCommand });
    QVERIFY2(longestGap < 200, qPrintable(QString("the event loop stood still for %1 ms").arg(longestGap)));

    // The shell answers again: the next start brings the client in.
    device.call([this] { device.device->setShellHung(false); });
    QVERIFY2(waitUntil([this] { return tunnelIsUp(); }, 20000), qPrintable(shownText()));
    QVERIFY2(longestGap < 200, qPrintable(QString("the event loop stood still for %1 ms").arg(longestGap)));
    verifyTunnel();
}

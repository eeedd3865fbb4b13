// What starts a check: the poll, adb's device tracker, the relay's report of the terminal.

#include "tst_supervisor.h"
#include "cycle/clientstarter.h"
#include "procinfo.h"
#include "process/relaylauncher.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>

// The next check comes 1000 ms after the end of the last one, however long that took.
void TestMainWindow::pollTimerCountsFromLastStart()
{
    TempLocation temp;
    temp.setScript("* = exit:1\n");
    Product window;
    CHECK(waitForCheck(window));

    // Only the timer's own expiries are left: no check re-arms it, nor does the restart of the
    // terminal's client that the rule below makes due start one.
    QObject::disconnect(window.supervisor.pollTimer, &QTimer::timeout, &window.supervisor, nullptr);
    QObject::disconnect(window.supervisor.clientStarter, &ClientStarter::checkWanted, &window.supervisor, nullptr);
    QSignalSpy timeouts(window.supervisor.pollTimer, &QTimer::timeout);

    // A slow, empty list and a slow rule: the chain of a list and a setup pass outlasts the interval.
    temp.clearLog();
    temp.setScript("reverse --list = sleep:700 exit:0\nreverse localabstract:gnirehtet tcp:31416 = sleep:500 exit:0\n"
                   + listeningRelay);
    CHECK(runCheck(window));
    QElapsedTimer sinceChain;
    sinceChain.start();
    QCOMPARE(temp.log().count(listLine), 1);
    QCOMPARE(temp.log().count(reverseLine), 1);
    QCOMPARE(timeouts.count(), 0);

    QVERIFY(timeouts.wait(5000));
    QVERIFY2(sinceChain.elapsed() >= 900, qPrintable(QString::number(sinceChain.elapsed())));
    QTest::qWait(1500);
    QCOMPARE(timeouts.count(), 1);
}

void TestMainWindow::missingAdbKeepsPolling()
{
    TempLocation temp;
    // Deployment cannot put a file where a directory stands.
    QVERIFY(QDir(temp.path()).mkdir("adb.exe"));
    temp.setScript("* = exit:1\n");
    Product window;
    QVERIFY(QFileInfo(temp.filePath("adb.exe")).isDir());

    CHECK(waitForCheck(window));
    CHECK(verifyShows(window, AdbCannotStart));
    QVERIFY(temp.log().isEmpty());

    QSignalSpy timeouts(window.supervisor.pollTimer, &QTimer::timeout);
    for (int poll = 0; poll < 2; ++poll) {
        QVERIFY(timeouts.wait(5000));
        CHECK(waitForCheck(window));
        CHECK(verifyShows(window, AdbCannotStart));
    }

    QVERIFY(QDir(temp.filePath("adb.exe")).removeRecursively());
    temp.installFakeAdb("adb.exe");
    QVERIFY(timeouts.wait(5000));
    CHECK(waitForCheck(window));
    CHECK(verifyShows(window, DeviceNotFound));
    // adb's server is started first once adb can run.
    QCOMPARE(temp.checkLog(), QStringList({ serverLine, listLine }));
    QVERIFY(window.supervisor.pollTimer->isActive());
}

// With no adb server (the first start after sign-in) the tracker and the list would each
// start one, and the loser would say that there is no device: one start goes first, once.
void TestMainWindow::serverStartedOnceBeforeListAndTracker()
{
    TempLocation temp;
    temp.setScript("start-server = sleep:500 exit:0\n"
                   "reverse --list = err:\"error: no devices/emulators found\\n\" exit:1\n");
    // Our own "adb version", asked beside the checks, starts no server.
    const auto runs = [&temp] {
        QStringList lines = temp.log(true);
        lines.removeAll(QStringLiteral("version"));
        return lines;
    };
    Product window;
    QTest::qWait(300);
    QCOMPARE(runs(), QStringList { serverLine });
    CHECK(verifyShows(window, SettingUp));
    CHECK(waitForCheck(window));
    QCOMPARE(runs().mid(0, 1), QStringList { serverLine });
    QVERIFY(runs().contains("track-devices"));
    CHECK(verifyShows(window, DeviceNotFound));

    CHECK(runCheck(window));
    CHECK(runCheck(window));
    QCOMPARE(temp.checkLog(), QStringList({ serverLine, listLine, listLine, listLine }));
}

void TestMainWindow::trackerReportStartsCheck_data()
{
    QTest::addColumn<QStringList>("outputs");  // the tracker's outputs, each as fakeadb actions
    QTest::addColumn<int>("fewestChecks");
    QTest::addColumn<int>("mostChecks");

    const QString device = QStringLiteral("0013R58M12ABCDE\\tdevice");
    QTest::newRow("LF reports") << QStringList { "out:\"0000\"", "out:\"" + device + "\\n\"" } << 2 << 2;
    // Windows' adb writes its standard output in text mode.
    QTest::newRow("CR LF reports")
            << QStringList { "out:\"" + device + "\\r\\n\"", "out:\"0000\"", "out:\"" + device + "\\r\\n\"" } << 3 << 3;
    QTest::newRow("several reports in one read")
            << QStringList { "out:\"0000" + device + "\\r\\n0000\"", "out:\"0000\"" } << 2 << 2;
    // Either part may start the check; the one after the last part must see the report.
    QTest::newRow("report split across reads")
            << QStringList { "out:\"0013R58M\" sleep:300 out:\"12ABCDE\\tdevice\\n\"", "out:\"0000\"" } << 2 << 3;
    QTest::newRow("junk") << QStringList { "out:\"\\n000\"", "out:\" 00a\"", "out:\"0x0a\"" } << 3 << 3;
}

// adb's report of a device that came starts a check at once, without the poll; whatever
// the tracker writes, it is never ended and started again for it.
void TestMainWindow::trackerReportStartsCheck()
{
    QFETCH(QStringList, outputs);
    QFETCH(int, fewestChecks);
    QFETCH(int, mostChecks);

    // Each output comes once the check before it has long ended.
    const int pause = 1200;
    TempLocation temp;
    temp.setScript(QString("* = exit:1\ntrack-devices = sleep:1500 %1 sleep:%2 hang\n")
                           .arg(outputs.join(QString(" sleep:%1 ").arg(pause))).arg(pause));
    QElapsedTimer running;
    running.start();
    Product window;
    CHECK(waitForCheck(window));
    // From here on only the tracker can start a check.
    QObject::disconnect(window.supervisor.pollTimer, &QTimer::timeout, &window.supervisor, nullptr);
    const int before = temp.log().count(listLine);
    QTest::qWait(int(1500 + outputs.size() * pause - running.elapsed()));
    QTRY_VERIFY(window.supervisor.check.phase == CheckPhase::Idle);
    const int checks = temp.log().count(listLine) - before;
    QVERIFY2(checks >= fewestChecks && checks <= mostChecks, qPrintable(QString::number(checks)));
    QCOMPARE(temp.log(true).count("track-devices"), 1);
    const QList<qint64> children = procinfo::childrenRunning(QCoreApplication::applicationPid(), temp.filePath("adb.exe"));
    QVERIFY(std::any_of(children.begin(), children.end(), [](qint64 child) {
        return procinfo::argumentsOf(child).contains(QStringLiteral("track-devices"));
    }));
}

// A tracker that keeps ending (its server cannot start) is started again once a second at most.
void TestMainWindow::trackerRestartsAtMostOnceASecond()
{
    TempLocation temp;
    temp.setScript("* = exit:1\ntrack-devices = out:\"0000\" exit:0\n");
    QElapsedTimer running;
    running.start();
    Product window;
    QTest::qWait(3500);
    const int runs = temp.log(true).count("track-devices");
    QVERIFY2(runs >= 2 && runs <= 1 + running.elapsed() / 1000, qPrintable(QString::number(runs)));
}

// The relay's report of the terminal coming in or leaving starts a check at once, without the poll.
void TestMainWindow::terminalComingAndGoingStartsCheck()
{
    TempLocation temp;
    temp.setScript("reverse --list = " + ruleOutput + "\n" + listeningRelay);
    Product window;
    CHECK(waitForCheck(window));
    CHECK(verifyShows(window, SettingUp));
    QObject::disconnect(window.supervisor.pollTimer, &QTimer::timeout, &window.supervisor, nullptr);

    QTcpSocket terminal;
    terminal.connectToHost(QHostAddress::LocalHost, 31416);
    QVERIFY(terminal.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(shownText(window), shownFor.value(Connected).first, 3000);
    CHECK(verifyShows(window, Connected));

    terminal.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(shownText(window), shownFor.value(SettingUp).first, 3000);
    CHECK(waitForCheck(window));
    QVERIFY(!window.supervisor.relayLauncher->hasClient());
}

// A new plug-in, for the terminal's client, is a serial that leaves the tracker's list and
// comes back: an adb error with the device still listed is none, and starts nothing again.
void TestMainWindow::plugInsFromTheTrackerOnly()
{
    const QString packageLine = QStringLiteral("shell pm path com.genymobile.gnirehtet");
    const QString device = QStringLiteral("out:\"0013R58M12ABCDE\\tdevice\\n\"");
    const QString listed = "reverse --list = " + ruleOutput + "\n" + listeningRelay
                           // The app is not installed: pm prints nothing.
                           + packageLine + " = exit:1\n"
                           + "track-devices = " + device + " sleep:16000 out:\"0000\" sleep:300 " + device + " hang\n";
    TempLocation temp;
    temp.setScript(listed);
    // A start may name the machine's DNS servers after its words.
    const auto starts = [&temp] {
        return temp.log().filter(QRegularExpression("^" + QRegularExpression::escape(clientStartLine) + "( |$)")).size();
    };
    Product window;
    // Started at the rule's setting and restarted once (the client stays out), then its
    // package asked once: nothing more.
    QTRY_VERIFY_WITH_TIMEOUT(temp.log().contains(packageLine), 8000);
    QCOMPARE(starts(), 2);

    QString failing = listed;
    failing.replace("reverse --list = " + ruleOutput, "reverse --list = err:\"error: no devices/emulators found\\n\" exit:1");
    temp.setScript(failing);
    QTRY_COMPARE_WITH_TIMEOUT(shownText(window), shownFor.value(DeviceNotFound).first, 5000);
    temp.setScript(listed);
    QTRY_VERIFY_WITH_TIMEOUT(shownText(window) != shownFor.value(DeviceNotFound).first, 5000);
    // Past the 5 s after which a new plug-in's client would be started.
    QTest::qWait(6000);
    QCOMPARE(starts(), 2);
    QCOMPARE(temp.log().count(packageLine), 1);

    // Unplugged and plugged in again: started, restarted and asked afresh.
    QTRY_COMPARE_WITH_TIMEOUT(starts(), 4, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(temp.log().count(packageLine), 2, 5000);
}

// The main window's connection supervisor, driven through the stand-in adb and relay
// that deployment writes into a private TMPDIR.

#include "mainwindow.h"
#include "procinfo.h"
#include "process/adbserverwatch.h"
#include "process/relaylauncher.h"
#include "testsupport.h"
#include "ui_mainwindow.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

Q_DECLARE_METATYPE(ConnectionStatus)

// Stops the test at a helper's failure, so later checks do not wait or fail in its wake.
#define CHECK(call) \
    do { \
        call; \
        if (QTest::currentTestFailed()) \
            return; \
    } while (false)

namespace {

const QString listLine = QStringLiteral("reverse --list");
const QString relayLine = QStringLiteral("relay");
const QString reverseLine = QStringLiteral("reverse localabstract:gnirehtet tcp:31416");
const QString removeLine = QStringLiteral("reverse --remove localabstract:gnirehtet");
const QString forwardLines[] = { QStringLiteral("forward tcp:54345 tcp:54345"),
                                 QStringLiteral("forward tcp:54346 tcp:54346"),
                                 QStringLiteral("forward tcp:54347 tcp:54347") };

// What a user sees in each state: its text and the bundle's picture.
const QHash<ConnectionStatus, QPair<QString, QString>> shownFor {
    { SettingUp, { QStringLiteral("Настройка устройства..."), "connect.png" } },
    { DeviceNotFound, { QStringLiteral("Устройство не найдено"), "error.png" } },
    { Connected, { QStringLiteral("Интернет подключен"), "success.png" } },
    { DebuggingNotAllowed, { QStringLiteral("Разрешите отладку по USB на экране терминала"), "connect.png" } },
    { SeveralDevices, { QStringLiteral("Несколько устройств: оставьте только терминал"), "error.png" } },
    // The holder in these tests is the test itself.
    { RelayPortTaken, { QStringLiteral("Порт 31416 занят: tst_supervisor"), "error.png" } },
    { RelayCannotStart, { QStringLiteral("Не удаётся запустить gnirehtet"), "error.png" } },
    { AdbCannotStart, { QStringLiteral("Не удаётся запустить adb.exe"), "error.png" } },
    { ServedElsewhere, { QStringLiteral("Терминал обслуживает другой пользователь"), "error.png" } },
    { AdbPortTaken, { QStringLiteral("Порт adb занят другой программой"), "error.png" } },
    { AdbServerFight, { QStringLiteral("Мешает adb другой программы"), "error.png" } },
    { TerminalNotConnected, { QStringLiteral("Терминал не подключился к интернету"), "error.png" } },
};

// A relay that listens on its port and takes the terminal in, as the real one does once it runs.
const QString listeningRelay = QStringLiteral("relay = relay:31416 hang\n");

// The fakeadb actions of a list that shows the relay's rule, as adb prints it.
const QString ruleOutput = QStringLiteral("out:\"(reverse) localabstract:gnirehtet tcp:31416\\r\\n\" exit:0");
const QString ruleText = QStringLiteral("(reverse) localabstract:gnirehtet tcp:31416");

// A text as a fakeadb script writes it.
QString escaped(QString text)
{
    return text.replace("\r", "\\r").replace("\n", "\\n");
}

// The command lines of one setup pass and its re-check; without a listening relay the
// rule is removed instead of set.
QStringList setupPass(bool startsRelay, bool relayListens = true)
{
    QStringList lines;
    if (startsRelay)
        lines << relayLine;
    lines << (relayListens ? reverseLine : removeLine) << forwardLines[0] << forwardLines[1] << forwardLines[2]
          << listLine;
    return lines;
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checkOutcome_data();
    void checkOutcome();
    void unknownStatusKeepsLabels();
    void statusTextsFitTheRow();
    void pollTimerCountsFromLastStart();
    void missingAdbKeepsPolling();
    void trackerReportStartsCheck_data();
    void trackerReportStartsCheck();
    void trackerRestartsAtMostOnceASecond();
    void relayOutcome_data();
    void relayOutcome();
    void startUp_data();
    void startUp();
    void terminalComingAndGoingStartsCheck();
    void forwardPutBack_data();
    void forwardPutBack();

private:
    static QString shownText(const MainWindow &window) { return window.ui->text_label->text(); }
    static QString shownPicture(const MainWindow &window);
    static void verifyShows(const MainWindow &window, ConnectionStatus status);
    static void verifyCommands(const TempLocation &temp, const QStringList &expected);
    static void waitForCheck(const MainWindow &window);
    static void runCheck(MainWindow &window);
    static void connectTerminal(const MainWindow &window, QTcpSocket &terminal);

    // adb's server listens on each port it forwards, the stand-in adb does not: the test
    // holds the ports in its place, so that the window finds no forward to put back.
    QTcpServer forwardListeners[3];
};

// The terminal's tunnel client, as adb's server connects it to the relay.
void TestMainWindow::connectTerminal(const MainWindow &window, QTcpSocket &terminal)
{
    terminal.connectToHost(QHostAddress::LocalHost, 31416);
    QVERIFY(terminal.waitForConnected(5000));
    // Counted once the relay has taken it in.
    QTRY_VERIFY(window.relayLauncher->hasClient());
}

void TestMainWindow::initTestCase()
{
    for (int i = 0; i < 3; ++i) {
        if (!forwardListeners[i].isListening())
            QVERIFY2(forwardListeners[i].listen(QHostAddress::LocalHost, quint16(54345 + i)),
                     qPrintable(forwardListeners[i].errorString()));
    }
}

// A check's handling, its setup pass included, ends by starting the poll timer.
void TestMainWindow::waitForCheck(const MainWindow &window)
{
    QTRY_VERIFY_WITH_TIMEOUT(window.pollTimer->isActive(), 15000);
}

// One check as a poll runs it, waited for to its end.
void TestMainWindow::runCheck(MainWindow &window)
{
    window.pollTimer->stop();
    window.checkConnection();
    waitForCheck(window);
}

// Names the product picture the status label shows, so a mismatch reads plainly.
QString TestMainWindow::shownPicture(const MainWindow &window)
{
    const QImage shown = window.ui->icon_label->pixmap(Qt::ReturnByValue).toImage();
    for (const char *name : { "connect.png", "error.png", "success.png" }) {
        if (shown == QPixmap(QStringLiteral(":/images/") + name).toImage())
            return name;
    }
    return shown.isNull() ? QStringLiteral("no picture") : QStringLiteral("another picture");
}

void TestMainWindow::verifyShows(const MainWindow &window, ConnectionStatus status)
{
    QCOMPARE(shownText(window), shownFor.value(status).first);
    QCOMPARE(shownPicture(window), shownFor.value(status).second);
}

// The relay writes its log line itself once it runs, while the window goes on with
// the next adb command at once: only the adb lines keep the order of the starts.
void TestMainWindow::verifyCommands(const TempLocation &temp, const QStringList &expected)
{
    QTRY_COMPARE(temp.log().count(relayLine), expected.count(relayLine));
    QStringList adbLines = temp.log();
    adbLines.removeAll(relayLine);
    QStringList expectedAdbLines = expected;
    expectedAdbLines.removeAll(relayLine);
    QCOMPARE(adbLines, expectedAdbLines);
}

void TestMainWindow::checkOutcome_data()
{
    QTest::addColumn<bool>("relayRunning");   // before the check, with the terminal in unless told
    QTest::addColumn<QString>("listRun");     // fakeadb actions of the first list
    QTest::addColumn<QString>("recheck");     // ... and of the re-check, if one comes
    QTest::addColumn<ConnectionStatus>("status");
    QTest::addColumn<QString>("output");      // lastOutput once the check is over
    QTest::addColumn<QStringList>("commands");

    const QString ruleLine = ruleText + "\r\n";
    const QString foreignLine = QStringLiteral("(reverse) tcp:8081 tcp:8081\r\n");
    QTest::newRow("failed list, even with a rule and a relay")
            << true << "out:\"" + ruleText + "\\r\\n\" exit:1" << QString()
            << DeviceNotFound << ruleLine << QStringList { listLine };
    QTest::newRow("rule and relay running")
            << true << ruleOutput << QString()
            << Connected << ruleLine << QStringList { listLine };
    QTest::newRow("empty list")
            << true << "exit:0" << ruleOutput
            << Connected << ruleLine << QStringList { listLine } + setupPass(false);
    // A new relay: the terminal has yet to come in.
    QTest::newRow("rule but relay stopped")
            << false << ruleOutput << ruleOutput
            << SettingUp << ruleLine << QStringList { listLine } + setupPass(true);
    QTest::newRow("rule only on stderr")
            << true << "err:\"" + ruleText + "\\r\\n\" exit:0" << "err:\"" + ruleText + "\\r\\n\" exit:0"
            << SettingUp << QString() << QStringList { listLine } + setupPass(false);
    // The pause makes the line ending arrive as a piece of its own.
    QTest::newRow("rule split across two reads")
            << true << "out:\"" + ruleText + "\" sleep:300 out:\"\\r\\n\" exit:0" << QString()
            << Connected << ruleLine << QStringList { listLine };
    QTest::newRow("ours among others")
            << true << "out:\"" + escaped(foreignLine + ruleLine) + "\" exit:0" << QString()
            << Connected << foreignLine + ruleLine << QStringList { listLine };
    // Another program's rule is no tunnel of ours: ours is set again, theirs left alone.
    QTest::newRow("only a foreign rule")
            << true << "out:\"" + escaped(foreignLine) + "\" exit:0"
            << "out:\"" + escaped(foreignLine + ruleLine) + "\" exit:0"
            << Connected << foreignLine + ruleLine << QStringList { listLine } + setupPass(false);
    // The relay is running by the re-check, so only a stale output would pass it.
    QTest::newRow("silent re-check after a printed list")
            << false << ruleOutput << "exit:0"
            << SettingUp << QString() << QStringList { listLine } + setupPass(true);
    // The PC's half alone is no internet for the terminal.
    QTest::newRow("rule and relay, terminal not in")
            << true << ruleOutput << QString()
            << SettingUp << ruleLine << QStringList { listLine };
}

void TestMainWindow::checkOutcome()
{
    QFETCH(bool, relayRunning);
    QFETCH(QString, listRun);
    QFETCH(QString, recheck);
    QFETCH(ConnectionStatus, status);
    QFETCH(QString, output);
    QFETCH(QStringList, commands);

    TempLocation temp;
    // The starting situation comes from the window's own start-up: an empty list
    // makes it start the relay, a missing device leaves the relay alone.
    temp.setScript(relayRunning ? "reverse --list = exit:0\n" + listeningRelay : "* = exit:1\n");
    MainWindow window;
    CHECK(waitForCheck(window));
    QCOMPARE(window.processHelper.isRelayRunning(), relayRunning);
    if (relayRunning)
        QTRY_VERIFY(temp.log().contains(relayLine));   // its log line must not land after the clear
    // Only the check under test may run: the relay's report of the terminal starts none.
    QObject::disconnect(&window.processHelper, &ProcessHelper::relayClientsChanged, &window, nullptr);
    QTcpSocket terminal;
    if (relayRunning && QString(QTest::currentDataTag()) != "rule and relay, terminal not in")
        CHECK(connectTerminal(window, terminal));

    temp.clearLog();
    QString script = "reverse --list #1 = " + listRun + "\n" + listeningRelay;
    if (!recheck.isEmpty())
        script += "reverse --list #2 = " + recheck + "\n";
    temp.setScript(script);
    CHECK(runCheck(window));

    CHECK(verifyShows(window, status));
    QCOMPARE(window.lastOutput, output);
    CHECK(verifyCommands(temp, commands));
}

void TestMainWindow::unknownStatusKeepsLabels()
{
    TempLocation temp;
    temp.setScript("* = exit:1\n");
    MainWindow window;
    CHECK(waitForCheck(window));
    CHECK(verifyShows(window, DeviceNotFound));

    window.setStatus(ConnectionStatus(99));
    CHECK(verifyShows(window, DeviceNotFound));
}

// The longer texts may take two lines, never more, and never run under the picture.
void TestMainWindow::statusTextsFitTheRow()
{
    TempLocation temp;
    temp.setScript("* = exit:1\n");
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QLabel *text = window.ui->text_label;
    // The named states with long names, as other software's files have them.
    window.relayLauncher->holder = QStringLiteral("SamsungConnectivityService.exe");
    window.adbServerWatch->otherAdb = QStringLiteral("HiSuite Phone Manager\\adb.exe");
    window.adbServerWatch->stranger = QStringLiteral("A Program With A Very Long File Name That Goes On.exe");
    for (auto status = shownFor.cbegin(); status != shownFor.cend(); ++status) {
        window.setStatus(status.key());
        QCoreApplication::processEvents();
        const int lines = text->heightForWidth(text->width()) / text->fontMetrics().lineSpacing();
        QVERIFY2(lines <= 2, qPrintable(QString("%1 lines: %2").arg(lines).arg(text->text())));
        QVERIFY2(text->geometry().right() < window.ui->icon_label->geometry().left(), qPrintable(text->text()));
        QVERIFY2(text->height() >= text->heightForWidth(text->width()), qPrintable(text->text()));
    }
}

// The next check comes 1000 ms after the end of the last one, however long that took.
void TestMainWindow::pollTimerCountsFromLastStart()
{
    TempLocation temp;
    temp.setScript("* = exit:1\n");
    MainWindow window;
    CHECK(waitForCheck(window));

    // Only the timer's own expiries are left: no check re-arms it.
    QObject::disconnect(window.pollTimer, &QTimer::timeout, &window, nullptr);
    QSignalSpy timeouts(window.pollTimer, &QTimer::timeout);

    // Slow, empty lists: the chain of a list, a setup pass and its re-check outlasts the interval.
    temp.clearLog();
    temp.setScript("reverse --list = sleep:700 exit:0\n" + listeningRelay);
    CHECK(runCheck(window));
    QElapsedTimer sinceChain;
    sinceChain.start();
    QCOMPARE(temp.log().count(listLine), 2);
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
    MainWindow window;
    QVERIFY(QFileInfo(temp.filePath("adb.exe")).isDir());

    CHECK(verifyShows(window, AdbCannotStart));
    QVERIFY(window.pollTimer->isActive());
    QVERIFY(temp.log().isEmpty());

    QSignalSpy timeouts(window.pollTimer, &QTimer::timeout);
    for (int poll = 0; poll < 2; ++poll) {
        QVERIFY(timeouts.wait(5000));
        CHECK(verifyShows(window, AdbCannotStart));
        QVERIFY(window.pollTimer->isActive());
    }

    QVERIFY(QDir(temp.filePath("adb.exe")).removeRecursively());
    temp.installFakeAdb("adb.exe");
    QVERIFY(timeouts.wait(5000));
    CHECK(waitForCheck(window));
    CHECK(verifyShows(window, DeviceNotFound));
    QCOMPARE(temp.log(), QStringList { listLine });
    QVERIFY(window.pollTimer->isActive());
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
    MainWindow window;
    CHECK(waitForCheck(window));
    // From here on only the tracker can start a check.
    QObject::disconnect(window.pollTimer, &QTimer::timeout, &window, nullptr);
    const int before = temp.log().count(listLine);
    QTest::qWait(int(1500 + outputs.size() * pause - running.elapsed()));
    QTRY_VERIFY(window.check.phase == CheckPhase::Idle);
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
    MainWindow window;
    QTest::qWait(3500);
    const int runs = temp.log(true).count("track-devices");
    QVERIFY2(runs >= 2 && runs <= 1 + running.elapsed() / 1000, qPrintable(QString::number(runs)));
}

void TestMainWindow::relayOutcome_data()
{
    QTest::addColumn<QString>("relay");   // what stands at gnirehtet.exe, or what holds its port
    QTest::addColumn<QStringList>("firstChain");
    QTest::addColumn<QStringList>("nextChain");
    QTest::addColumn<ConnectionStatus>("status");

    const QStringList list { listLine };
    QTest::newRow("relay listens")
            << "listens" << list + setupPass(true) << list + setupPass(false) << SettingUp;
    QTest::newRow("relay missing")
            << "missing" << list + setupPass(false, false) << list + setupPass(false, false) << RelayCannotStart;
    QTest::newRow("relay not a program")
            << "not a program" << list + setupPass(false, false) << list + setupPass(false, false)
            << RelayCannotStart;
    // Started again at every poll, and every time the rule goes.
    QTest::newRow("relay dies at once")
            << "dies" << list + setupPass(true, false) << list + setupPass(true, false) << RelayCannotStart;
    QTest::newRow("relay runs but never listens")
            << "never listens" << list + setupPass(true, false) << list + setupPass(false, false)
            << RelayCannotStart;
    // Never started: the terminal's traffic would reach the other program.
    QTest::newRow("port held by another program")
            << "port taken" << list + setupPass(false, false) << list + setupPass(false, false)
            << RelayPortTaken;
}

// A device whose list never shows the rule: each poll runs one setup pass, and the
// relay is judged by whether it listens on its port.
void TestMainWindow::relayOutcome()
{
    QFETCH(QString, relay);
    QFETCH(QStringList, firstChain);
    QFETCH(QStringList, nextChain);
    QFETCH(ConnectionStatus, status);

    QTcpServer stranger;
    if (relay == "port taken")
        QVERIFY2(stranger.listen(QHostAddress::LocalHost, 31416), "port 31416 is held by another program");
    TempLocation temp;
    temp.setScript("* = exit:1\n");
    MainWindow window;
    CHECK(waitForCheck(window));
    const QString relayPath = temp.filePath("gnirehtet.exe");
    if (relay == "missing" || relay == "not a program")
        QVERIFY(QFile::remove(relayPath));
    if (relay == "not a program") {
        QFile file(relayPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a program\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    const QHash<QString, QString> relayRuns { { "dies", "relay = err:\"cannot listen\\n\" exit:1\n" },
                                              { "never listens", "relay = hang\n" } };
    temp.setScript("reverse --list = exit:0\n" + relayRuns.value(relay, listeningRelay));
    QSignalSpy timeouts(window.pollTimer, &QTimer::timeout);
    // Every text the window shows while the event loop runs, in order, without repeats.
    QStringList seen;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        if (seen.isEmpty() || seen.last() != shownText(window))
            seen << shownText(window);
    });
    for (const QStringList &chain : { firstChain, nextChain }) {
        temp.clearLog();
        QVERIFY(timeouts.wait(5000));
        sampler.start(0);
        seen.clear();
        CHECK(waitForCheck(window));
        sampler.stop();
        CHECK(verifyCommands(temp, chain));
        CHECK(verifyShows(window, status));
    }
    // Once known, the state stays on screen while the next pass tries again.
    QCOMPARE(seen, QStringList { shownFor.value(status).first });
}

void TestMainWindow::startUp_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<ConnectionStatus>("status");
    QTest::addColumn<QStringList>("commands");

    QTest::newRow("no device")
            << "reverse --list = err:\"error: no devices/emulators found\\n\" exit:1\n"
            << DeviceNotFound << QStringList { listLine };
    // The kernel hands out process ids in rising order: they tell which command started first.
    QTest::newRow("device without the rule")
            << "reverse --list #1 = pid:list.pid exit:0\n"
               "reverse --list = out:\"(reverse) localabstract:gnirehtet tcp:31416\\n\" exit:0\n"
               "relay = pid:relay.pid listen:31416 hang\n"
               "reverse localabstract:gnirehtet tcp:31416 = pid:reverse.pid\n"
            << SettingUp << QStringList { listLine } + setupPass(true);
}

void TestMainWindow::startUp()
{
    QFETCH(QString, script);
    QFETCH(ConnectionStatus, status);
    QFETCH(QStringList, commands);

    TempLocation temp;
    temp.setScript(script);
    MainWindow window;
    // The window is ready to show at once; the first check's result follows.
    QVERIFY(!window.isVisible());
    CHECK(verifyShows(window, SettingUp));
    CHECK(waitForCheck(window));
    CHECK(verifyShows(window, status));
    CHECK(verifyCommands(temp, commands));

    if (commands.contains(relayLine)) {
        const auto pid = [&temp](const QString &name) {
            QFile file(temp.filePath(name));
            return file.open(QIODevice::ReadOnly) ? file.readAll().toLongLong() : 0;
        };
        QTRY_VERIFY(pid("relay.pid") > 0);
        QVERIFY(pid("list.pid") > 0);
        QVERIFY(pid("list.pid") < pid("relay.pid"));
        QVERIFY(pid("relay.pid") < pid("reverse.pid"));
    }
}

// The relay's report of the terminal coming in or leaving starts a check at once, without the poll.
void TestMainWindow::terminalComingAndGoingStartsCheck()
{
    TempLocation temp;
    temp.setScript("reverse --list = " + ruleOutput + "\n" + listeningRelay);
    MainWindow window;
    CHECK(waitForCheck(window));
    CHECK(verifyShows(window, SettingUp));
    QObject::disconnect(window.pollTimer, &QTimer::timeout, &window, nullptr);

    QTcpSocket terminal;
    terminal.connectToHost(QHostAddress::LocalHost, 31416);
    QVERIFY(terminal.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(shownText(window), shownFor.value(Connected).first, 3000);
    CHECK(verifyShows(window, Connected));

    terminal.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(shownText(window), shownFor.value(SettingUp).first, 3000);
    CHECK(waitForCheck(window));
    QVERIFY(!window.relayLauncher->hasClient());
}

void TestMainWindow::forwardPutBack_data()
{
    QTest::addColumn<QList<int>>("taken");  // the ports whose forwards another tool took away
    QTest::addColumn<QStringList>("putBack");

    QTest::newRow("all standing") << QList<int>() << QStringList();
    QTest::newRow("one taken away") << QList<int> { 54346 } << QStringList { forwardLines[1] };
    // One a check; the next check sees to the next one.
    QTest::newRow("all taken away") << QList<int> { 54345, 54346, 54347 } << QStringList { forwardLines[0] };
}

// A check that finds the tunnel up sets a forward of ours again whose port nobody listens on.
void TestMainWindow::forwardPutBack()
{
    QFETCH(QList<int>, taken);
    QFETCH(QStringList, putBack);

    for (int port : taken)
        forwardListeners[port - 54345].close();
    const auto listenAgain = qScopeGuard([this] { initTestCase(); });
    TempLocation temp;
    temp.setScript("reverse --list = " + ruleOutput + "\n" + listeningRelay);
    MainWindow window;
    CHECK(waitForCheck(window));
    QTcpSocket terminal;
    CHECK(connectTerminal(window, terminal));
    CHECK(runCheck(window));
    CHECK(verifyShows(window, Connected));
    // A forward put back by the checks so far writes its line once it runs.
    QTest::qWait(300);
    temp.clearLog();
    CHECK(runCheck(window));
    // The stand-in writes its line once it runs.
    QTest::qWait(300);
    QCOMPARE(temp.log(), QStringList { listLine } + putBack);
}

QTEST_MAIN(TestMainWindow)
#include "tst_supervisor.moc"

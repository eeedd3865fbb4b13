// The supervisor's fixture, a check's outcome, start-up and the state shown.

#include "tst_supervisor.h"

#include "cycle/adbclientfinder.h"
#include "cycle/clientstarter.h"
#include "system/pcinternet.h"
#include "cycle/adbserverwatch.h"
#include "process/relaylauncher.h"

#include <QDir>
#include <QLabel>
#include <QScopeGuard>
#include <QPixmap>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A text as a fakeadb script writes it.
QString escaped(QString text)
{
    return text.replace("\r", "\\r").replace("\n", "\\n");
}

// The command lines of one setup pass: the rule set, which tells what a list would, and the
// forwards; without a listening relay the rule removed instead, and the list run again.
QStringList setupPass(bool startsRelay, bool relayListens)
{
    QStringList lines;
    if (startsRelay)
        lines << relayLine;
    lines << (relayListens ? reverseLine : removeLine) << forwardLines[0] << forwardLines[1] << forwardLines[2];
    if (!relayListens)
        lines << listLine;
    return lines;
}

// The terminal's tunnel client, as adb's server connects it to the relay.
void TestMainWindow::connectTerminal(const Product &window, QTcpSocket &terminal)
{
    terminal.connectToHost(QHostAddress::LocalHost, 31416);
    QVERIFY(terminal.waitForConnected(5000));
    // Counted once the relay has taken it in.
    QTRY_VERIFY(window.supervisor.relayLauncher->hasClient());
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
void TestMainWindow::waitForCheck(const Product &window)
{
    QTRY_VERIFY_WITH_TIMEOUT(window.supervisor.pollTimer->isActive(), 15000);
}

// One check as a poll runs it, waited for to its end.
void TestMainWindow::runCheck(Product &window)
{
    window.supervisor.pollTimer->stop();
    window.supervisor.checkConnection();
    waitForCheck(window);
}

void TestMainWindow::quiesce(Product &window)
{
    window.supervisor.pollTimer->stop();
    // Nor does anything run beside the checks: the forwards and the terminal's calls.
    QTRY_VERIFY_WITH_TIMEOUT(window.supervisor.check.phase == CheckPhase::Idle && !window.supervisor.check.forwardsDue
                                     && window.supervisor.processHelper.runs.isEmpty(), 15000);
    window.supervisor.pollTimer->stop();
}

// Names the product picture the status label shows, so a mismatch reads plainly.
QString TestMainWindow::shownPicture(const Product &window)
{
    const QImage shown = window.ui->icon_label->pixmap(Qt::ReturnByValue).toImage();
    for (const char *name : { "connect.png", "error.png", "success.png" }) {
        if (shown == QPixmap(QStringLiteral(":/images/") + name).toImage())
            return name;
    }
    return shown.isNull() ? QStringLiteral("no picture") : QStringLiteral("another picture");
}

void TestMainWindow::verifyShows(const Product &window, ConnectionStatus status)
{
    QCOMPARE(shownText(window), shownFor.value(status).first);
    QCOMPARE(shownPicture(window), shownFor.value(status).second);
}

// The relay writes its log line itself once it runs, while the window goes on with
// the next adb command at once: only the adb lines keep the order of the starts. The
// terminal's client is started beside the check, so its line may come after the check's end;
// the forwards run beside it too, all three at once, so they count in any order.
void TestMainWindow::verifyCommands(const TempLocation &temp, const QStringList &expected)
{
    QTRY_COMPARE(temp.log().count(relayLine), expected.count(relayLine));
    const QRegularExpression forward("^forward ");
    QStringList expectedAdbLines = expected;
    expectedAdbLines.removeAll(relayLine);
    QStringList expectedForwards = expectedAdbLines.filter(forward);
    expectedForwards.sort();
    expectedAdbLines.erase(std::remove_if(expectedAdbLines.begin(), expectedAdbLines.end(),
                                          [&](const QString &line) { return line.contains(forward); }),
                           expectedAdbLines.end());
    // The client's calls run beside the check: they count only where a row names them.
    const bool shellExpected = !expected.filter(QRegularExpression("^shell ")).isEmpty();
    const auto adbLines = [&temp, shellExpected, &forward] {
        QStringList lines = temp.checkLog();
        lines.removeAll(relayLine);
        // The PC's DNS servers that a start names are the machine's: other tests read them.
        lines.replaceInStrings(QRegularExpression(" --esa dnsServers \\S+$"), QString());
        if (!shellExpected)
            lines = lines.filter(QRegularExpression("^(?!shell )"));
        QStringList forwards = lines.filter(forward);
        forwards.sort();
        lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const QString &line) { return line.contains(forward); }),
                    lines.end());
        return forwards + QStringList { "--" } + lines;
    };
    if (!shellExpected) {
        QTRY_COMPARE(adbLines(), expectedForwards + QStringList { "--" } + expectedAdbLines);
        return;
    }
    // A client's call brings checks of its own as soon as it is answered: the row's commands
    // are the first ones, whatever follows.
    const QStringList wanted = expectedForwards + QStringList { "--" } + expectedAdbLines;
    QTRY_VERIFY(adbLines().size() >= wanted.size());
    QStringList lines = adbLines();
    const int separator = lines.indexOf("--");
    QStringList forwards = lines.mid(0, separator).mid(0, expectedForwards.size());
    forwards.sort();
    QCOMPARE(forwards + QStringList { "--" } + lines.mid(separator + 1, expectedAdbLines.size()), wanted);
}

void TestMainWindow::checkOutcome_data()
{
    QTest::addColumn<bool>("relayRunning");   // before the check, with the terminal in unless told
    QTest::addColumn<QString>("listRun");     // fakeadb actions of the first list
    QTest::addColumn<QString>("recheck");     // ... and of the re-check, which only a rule not set brings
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
    // The rule set tells what a list would: none is run again.
    QTest::newRow("empty list")
            << true << "exit:0" << ruleOutput
            << Connected << QString() << QStringList { listLine } + setupPass(false);
    // A new relay: the terminal has yet to come in, and its client is started.
    QTest::newRow("rule but relay stopped")
            << false << ruleOutput << ruleOutput
            << SettingUp << ruleLine << QStringList { listLine } + setupPass(true) + QStringList { consentReadLine, clientStartLine };
    // Not listed: the rule is set again.
    QTest::newRow("rule only on stderr")
            << true << "err:\"" + ruleText + "\\r\\n\" exit:0" << "err:\"" + ruleText + "\\r\\n\" exit:0"
            << Connected << QString() << QStringList { listLine } + setupPass(false);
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
            << Connected << foreignLine << QStringList { listLine } + setupPass(false);
    // A rule that adb could not set is listed again; the relay is running by then, so only a
    // stale output would pass that re-check.
    QTest::newRow("silent re-check after a printed list")
            << false << ruleOutput
            << "exit:0\nreverse localabstract:gnirehtet tcp:31416 = err:\"adb: error: device offline\\n\" exit:1"
            << SettingUp << QString() << QStringList { listLine } + setupPass(true) + QStringList { listLine };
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
    Product window;
    CHECK(waitForCheck(window));
    QCOMPARE(window.supervisor.processHelper.isRelayRunning(), relayRunning);
    if (relayRunning) {
        QTRY_VERIFY(temp.log().contains(relayLine));   // its log line must not land after the clear
        // Nor must those of the forwards that follow the start-up's setup pass.
        for (const QString &line : forwardLines)
            QTRY_VERIFY(temp.log().contains(line));
    }
    // Only the check under test may run: the relay's report of the terminal starts none, nor
    // does the restart of its client that the start-up's rule may have left due.
    QObject::disconnect(&window.supervisor.processHelper, &ProcessHelper::relayClientsChanged, &window.supervisor, nullptr);
    QObject::disconnect(window.supervisor.clientStarter, &ClientStarter::checkWanted, &window.supervisor, nullptr);
    QTcpSocket terminal;
    if (relayRunning && QString(QTest::currentDataTag()) != "rule and relay, terminal not in")
        CHECK(connectTerminal(window, terminal));

    CHECK(quiesce(window));
    temp.clearLog();
    QString script = "reverse --list #1 = " + listRun + "\n" + listeningRelay;
    if (!recheck.isEmpty())
        script += "reverse --list #2 = " + recheck + "\n";
    temp.setScript(script);
    // What the latest list of the check printed, as the runner tells it.
    QString listOutput;
    QString lastListOutput;
    connect(&window.supervisor.processHelper, &ProcessHelper::commandOutput, this,
            [&](const QString &text) { listOutput += text; });
    connect(&window.supervisor.processHelper, &ProcessHelper::commandExitCode, this,
            [&] { lastListOutput = std::exchange(listOutput, QString()); });
    CHECK(runCheck(window));

    CHECK(verifyShows(window, status));
    QCOMPARE(lastListOutput, output);
    CHECK(verifyCommands(temp, commands));
}

// The forwards serve the shop's software, not the terminal's way in: a check that sets the
// rule shows the tunnel up first, and ends while they are still being set.
void TestMainWindow::forwardsFollowTheState()
{
    TempLocation temp;
    temp.setScript("reverse --list = exit:0\n" + listeningRelay);
    Product window;
    CHECK(waitForCheck(window));
    // The start-up's own forwards go first: they must not read the script below.
    for (const QString &line : forwardLines)
        QTRY_VERIFY(temp.log().contains(line));
    QObject::disconnect(&window.supervisor.processHelper, &ProcessHelper::relayClientsChanged, &window.supervisor, nullptr);
    QObject::disconnect(window.supervisor.clientStarter, &ClientStarter::checkWanted, &window.supervisor, nullptr);
    QTcpSocket terminal;
    CHECK(connectTerminal(window, terminal));

    QString script = "reverse --list = exit:0\n" + listeningRelay;
    for (int i = 0; i < 3; ++i)
        script += forwardLines[i] + QString(" = pid:forward%1.pid sleep:4000 exit:0\n").arg(i);
    CHECK(quiesce(window));
    temp.setScript(script);
    temp.clearLog();
    // The state goes to the window before any of them starts.
    int forwardsAtState = -1;
    connect(&window.supervisor, &Supervisor::stateChanged, this, [&](const ShownState &state) {
        if (state.status != Connected || forwardsAtState >= 0)
            return;
        forwardsAtState = 0;
        for (int i = 0; i < 3; ++i)
            forwardsAtState += QFile::exists(temp.filePath(QString("forward%1.pid").arg(i)));
    });
    CHECK(runCheck(window));

    CHECK(verifyShows(window, Connected));
    QVERIFY2(forwardsAtState == 0, qPrintable(temp.checkLog().join(", ")));
    // The check has ended; they run on.
    for (int i = 0; i < 3; ++i) {
        const QString pidFile = temp.filePath(QString("forward%1.pid").arg(i));
        QTRY_VERIFY2(readPid(pidFile) > 0, qPrintable(temp.checkLog().join(", ")));
        QVERIFY2(::kill(pid_t(readPid(pidFile)), 0) == 0, qPrintable(temp.checkLog().join(", ")));
    }
}

void TestMainWindow::unknownStatusKeepsLabels()
{
    TempLocation temp;
    temp.setScript("* = exit:1\n");
    Product window;
    CHECK(waitForCheck(window));
    CHECK(verifyShows(window, DeviceNotFound));

    window.supervisor.setStatus(ConnectionStatus(99));
    CHECK(verifyShows(window, DeviceNotFound));
}

// The longer texts may take two lines, never more, and never run under the picture.
void TestMainWindow::statusTextsFitTheRow()
{
    TempLocation temp;
    temp.setScript("* = exit:1\n");
    Product window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QLabel *text = window.ui->text_label;
    // The named states with long names, as other software's files have them.
    window.supervisor.relayLauncher->holder = QStringLiteral("SamsungConnectivityService.exe");
    window.supervisor.clientStarter->alwaysOn.package = QStringLiteral("com.example.enterprise.mobilesecurity.vpnclient");
    const qint64 now = window.supervisor.adbServerWatch->clock.elapsed();
    window.supervisor.adbServerWatch->fight.noteKill("adb server version (40) doesn't match this client (41); killing...", now);
    window.supervisor.adbServerWatch->fight.noteHolder(QStringLiteral("HiSuite Phone Manager\\adb.exe"), 40, now);
    window.supervisor.adbClientFinder->stranger = QStringLiteral("A Program With A Very Long File Name That Goes On.exe");
    QList<QPair<ConnectionStatus, PcConnectivity>> shown;
    for (auto status = shownFor.cbegin(); status != shownFor.cend(); ++status)
        shown << qMakePair(status.key(), PcConnectivity::Unknown);
    // The PC without internet has words for each kind of it.
    shown << qMakePair(PcOffline, PcConnectivity::Portal) << qMakePair(PcOffline, PcConnectivity::Limited);
    for (const auto &[status, kind] : shown) {
        window.supervisor.pcInternet->current = kind;
        window.supervisor.setStatus(status);
        QCoreApplication::processEvents();
        const int lines = text->heightForWidth(text->width()) / text->fontMetrics().lineSpacing();
        QVERIFY2(lines <= 2, qPrintable(QString("%1 lines: %2").arg(lines).arg(text->text())));
        QVERIFY2(text->geometry().right() < window.ui->icon_label->geometry().left(), qPrintable(text->text()));
        QVERIFY2(text->height() >= text->heightForWidth(text->width()), qPrintable(text->text()));
    }
}

void TestMainWindow::startUp_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<ConnectionStatus>("status");
    QTest::addColumn<QStringList>("commands");

    QTest::newRow("no device")
            << "reverse --list = err:\"error: no devices/emulators found\\n\" exit:1\n"
            << DeviceNotFound << QStringList { serverLine, listLine };
    // The list then tells what is wrong.
    QTest::newRow("adb's server cannot start")
            << "start-server = err:\"* failed to start daemon\\n\" exit:1\n"
               "reverse --list = err:\"error: cannot connect to daemon\\n\" exit:1\n"
            << DeviceNotFound << QStringList { serverLine, listLine };
    // The kernel hands out process ids in rising order: they tell which command started first.
    QTest::newRow("device without the rule")
            << "reverse --list #1 = pid:list.pid exit:0\n"
               "reverse --list = out:\"(reverse) localabstract:gnirehtet tcp:31416\\n\" exit:0\n"
               "relay = pid:relay.pid listen:31416 hang\n"
               "reverse localabstract:gnirehtet tcp:31416 = pid:reverse.pid\n"
            << SettingUp << QStringList { serverLine, listLine } + setupPass(true) + QStringList { consentReadLine, clientStartLine };
}

void TestMainWindow::startUp()
{
    QFETCH(QString, script);
    QFETCH(ConnectionStatus, status);
    QFETCH(QStringList, commands);

    TempLocation temp;
    temp.setScript(script);
    Product window;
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

void TestMainWindow::claimNotHad_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<ConnectionStatus>("status");

    QTest::newRow("a copy of the program holds the claim") << "copy" << ServedElsewhere;
    QTest::newRow("a program binds the claim's name") << "bind" << ClaimTakenByStranger;
    QTest::newRow("a program listens on it and says nothing") << "listen" << ClaimTakenByStranger;
    QTest::newRow("no descriptors left") << "descriptors" << ClaimUnavailable;
}

// Without the machine's claim the window serves nothing; it blames another user only when a
// copy of the program holds the claim.
void TestMainWindow::claimNotHad()
{
    QFETCH(QString, obstacle);
    QFETCH(ConnectionStatus, status);

    TempLocation temp;
    temp.setScript("* = exit:1\n");
    NamedLock copy(servingClaimName(), NamedLock::Machine);
    const int stranger = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(stranger >= 0);
    const auto closeStranger = qScopeGuard([stranger] { ::close(stranger); });
    if (obstacle == "copy") {
        QCOMPARE(copy.tryLock(), NamedLock::Locked);
    } else if (obstacle == "bind" || obstacle == "listen") {
        const QByteArray name = servingClaimName().toUtf8();
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
        QCOMPARE(::bind(stranger, reinterpret_cast<const sockaddr *>(&address), length), 0);
        if (obstacle == "listen")
            QCOMPARE(::listen(stranger, 16), 0);
    }

    rlimit limit;
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit previous = limit;
    if (obstacle == "descriptors") {
        // Below the descriptors open now: every new one, the claim's socket first, is refused.
        limit.rlim_cur = rlim_t(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size() - 4);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    Product window;
    setrlimit(RLIMIT_NOFILE, &previous);
    CHECK(waitForCheck(window));
    // A holder is given its second to say who it is across checks, never within one.
    QTRY_COMPARE_WITH_TIMEOUT(shownText(window), shownFor.value(status).first, 5000);
    CHECK(verifyShows(window, status));
    // Nothing of the terminal's is touched.
    QCOMPARE(temp.log(), QStringList());
}

QTEST_MAIN(TestMainWindow)

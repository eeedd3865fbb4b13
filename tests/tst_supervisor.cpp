// The main window's connection supervisor, driven through the stand-in adb and relay
// that deployment writes into a private TMPDIR.

#include "mainwindow.h"
#include "testsupport.h"
#include "ui_mainwindow.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QSignalSpy>
#include <QTimer>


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
const QString forwardLines[] = { QStringLiteral("forward tcp:54345 tcp:54345"),
                                 QStringLiteral("forward tcp:54346 tcp:54346"),
                                 QStringLiteral("forward tcp:54347 tcp:54347") };

// What a user sees in each state.
const QString settingUpText = QStringLiteral("Настройка устройства...");
const QString notFoundText = QStringLiteral("Устройство не найдено");
const QString connectedText = QStringLiteral("Интернет подключен");

// The fakeadb actions of a list that shows the relay's rule, as adb prints it.
const QString ruleOutput = QStringLiteral("out:\"(reverse) localabstract:gnirehtet tcp:31416\\r\\n\" exit:0");
const QString ruleText = QStringLiteral("(reverse) localabstract:gnirehtet tcp:31416");

// The command lines of one setup pass and its re-check.
QStringList setupPass(bool startsRelay)
{
    QStringList lines;
    if (startsRelay)
        lines << relayLine;
    lines << reverseLine << forwardLines[0] << forwardLines[1] << forwardLines[2] << listLine;
    return lines;
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void checkOutcome_data();
    void checkOutcome();
    void unknownStatusKeepsLabels();
    void pollTimerCountsFromLastStart();
    void missingAdbKeepsPolling();
    void dyingRelayIsRestartedOncePerCheck();
    void oneSetupPassPerChain_data();
    void oneSetupPassPerChain();
    void startUp_data();
    void startUp();

private:
    static QString shownText(const MainWindow &window) { return window.ui->text_label->text(); }
    static QString shownPicture(const MainWindow &window);
    static void verifyShows(const MainWindow &window, ConnectionStatus status);
    static void verifyCommands(const TempLocation &temp, const QStringList &expected);
};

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
    switch (status) {
    case SettingUp:
        QCOMPARE(shownText(window), settingUpText);
        QCOMPARE(shownPicture(window), QStringLiteral("connect.png"));
        break;
    case DeviceNotFound:
        QCOMPARE(shownText(window), notFoundText);
        QCOMPARE(shownPicture(window), QStringLiteral("error.png"));
        break;
    case Connected:
        QCOMPARE(shownText(window), connectedText);
        QCOMPARE(shownPicture(window), QStringLiteral("success.png"));
        break;
    }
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
    QTest::addColumn<bool>("relayRunning");   // before the check
    QTest::addColumn<QString>("listRun");     // fakeadb actions of the first list
    QTest::addColumn<QString>("recheck");     // ... and of the re-check, if one comes
    QTest::addColumn<ConnectionStatus>("status");
    QTest::addColumn<QString>("output");      // lastOutput once the check is over
    QTest::addColumn<QStringList>("commands");

    QTest::newRow("failed list, even with a rule and a relay")
            << true << "out:\"" + ruleText + "\\r\\n\" exit:1" << QString()
            << DeviceNotFound << ruleText << QStringList { listLine };
    QTest::newRow("rule and relay running")
            << true << ruleOutput << QString()
            << Connected << ruleText << QStringList { listLine };
    QTest::newRow("empty list")
            << true << "exit:0" << ruleOutput
            << Connected << ruleText << QStringList { listLine } + setupPass(false);
    QTest::newRow("rule but relay stopped")
            << false << ruleOutput << ruleOutput
            << Connected << ruleText << QStringList { listLine } + setupPass(true);
    QTest::newRow("rule only on stderr")
            << true << "err:\"" + ruleText + "\\r\\n\" exit:0" << "err:\"" + ruleText + "\\r\\n\" exit:0"
            << SettingUp << QString() << QStringList { listLine } + setupPass(false);
    // The pause makes the line ending arrive as a piece of its own.
    QTest::newRow("last piece only a line ending")
            << true << "out:\"" + ruleText + "\" sleep:300 out:\"\\r\\n\" exit:0"
            << "out:\"" + ruleText + "\" sleep:300 out:\"\\r\\n\" exit:0"
            << SettingUp << QString() << QStringList { listLine } + setupPass(false);
    QTest::newRow("two lines joined")
            << true << "out:\"" + ruleText + "\\r\\n(reverse) tcp:8080 tcp:8080\\r\\n\" exit:0" << QString()
            << Connected << ruleText + "(reverse) tcp:8080 tcp:8080" << QStringList { listLine };
    // The relay is running by the re-check, so only a stale output would pass it.
    QTest::newRow("silent re-check after a printed list")
            << false << ruleOutput << "exit:0"
            << SettingUp << QString() << QStringList { listLine } + setupPass(true);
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
    temp.setScript(relayRunning ? "reverse --list = exit:0\nrelay = hang\n" : "* = exit:1\n");
    MainWindow window;
    QCOMPARE(window.processHelper.isRelayRunning(), relayRunning);
    if (relayRunning)
        QTRY_VERIFY(temp.log().contains(relayLine));   // its log line must not land after the clear

    temp.clearLog();
    QString script = "reverse --list #1 = " + listRun + "\nrelay = hang\n";
    if (!recheck.isEmpty())
        script += "reverse --list #2 = " + recheck + "\n";
    temp.setScript(script);
    window.checkConnection();

    CHECK(verifyShows(window, status));
    QCOMPARE(window.lastOutput, output);
    CHECK(verifyCommands(temp, commands));
    QVERIFY(window.pollTimer->isActive());
}

void TestMainWindow::unknownStatusKeepsLabels()
{
    TempLocation temp;
    temp.setScript("* = exit:1\n");
    MainWindow window;
    CHECK(verifyShows(window, DeviceNotFound));

    window.setStatus(ConnectionStatus(3));
    CHECK(verifyShows(window, DeviceNotFound));
}

void TestMainWindow::pollTimerCountsFromLastStart()
{
    TempLocation temp;
    temp.setScript("* = exit:1\n");
    MainWindow window;   // its start-up check started the timer already
    QVERIFY(window.pollTimer->isActive());

    // Only the timer's own expiries are left: no check re-arms it.
    QObject::disconnect(window.pollTimer, &QTimer::timeout, &window, nullptr);
    QSignalSpy timeouts(window.pollTimer, &QTimer::timeout);

    // Slow, empty lists: the chain outlasts the interval and starts the timer twice,
    // once after the re-check and once after the list that led to it.
    temp.clearLog();
    temp.setScript("reverse --list = sleep:700 exit:0\nrelay = hang\n");
    window.checkConnection();
    QElapsedTimer sinceChain;
    sinceChain.start();
    QCOMPARE(temp.log().count(listLine), 2);

    QVERIFY(timeouts.wait(5000));
    // A timer left running from before the chain would be overdue and fire at once.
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

    CHECK(verifyShows(window, SettingUp));
    QVERIFY(window.pollTimer->isActive());
    QVERIFY(temp.log().isEmpty());

    QSignalSpy timeouts(window.pollTimer, &QTimer::timeout);
    for (int poll = 0; poll < 2; ++poll) {
        QVERIFY(timeouts.wait(5000));
        CHECK(verifyShows(window, SettingUp));
        QVERIFY(window.pollTimer->isActive());
    }

    QVERIFY(QDir(temp.filePath("adb.exe")).removeRecursively());
    temp.installFakeAdb("adb.exe");
    QVERIFY(timeouts.wait(5000));
    CHECK(verifyShows(window, DeviceNotFound));
    QCOMPARE(temp.log(), QStringList { listLine });
    QVERIFY(window.pollTimer->isActive());
}

void TestMainWindow::dyingRelayIsRestartedOncePerCheck()
{
    TempLocation temp;
    temp.setScript("reverse --list = " + ruleOutput + "\nrelay = exit:0\n");
    MainWindow window;
    CHECK(verifyShows(window, Connected));
    CHECK(verifyCommands(temp, QStringList { listLine } + setupPass(true)));

    // The checks are driven here, so the timer must not add its own.
    QObject::disconnect(window.pollTimer, &QTimer::timeout, &window, nullptr);
    for (int check = 0; check < 3; ++check) {
        QTRY_VERIFY(!window.processHelper.isRelayRunning());
        temp.clearLog();
        window.checkConnection();
        CHECK(verifyShows(window, Connected));
        CHECK(verifyCommands(temp, QStringList { listLine } + setupPass(true)));
    }
}

void TestMainWindow::oneSetupPassPerChain_data()
{
    QTest::addColumn<QString>("relay");   // what stands at gnirehtet.exe
    QTest::addColumn<QStringList>("firstChain");
    QTest::addColumn<QStringList>("nextChain");

    QTest::newRow("relay runs")
            << "stand-in" << QStringList { listLine } + setupPass(true) << QStringList { listLine } + setupPass(false);
    QTest::newRow("relay missing")
            << "missing" << QStringList { listLine } + setupPass(false) << QStringList { listLine } + setupPass(false);
    QTest::newRow("relay not a program")
            << "not a program" << QStringList { listLine } + setupPass(false)
            << QStringList { listLine } + setupPass(false);
}

void TestMainWindow::oneSetupPassPerChain()
{
    QFETCH(QString, relay);
    QFETCH(QStringList, firstChain);
    QFETCH(QStringList, nextChain);

    TempLocation temp;
    temp.setScript("* = exit:1\n");
    MainWindow window;
    const QString relayPath = temp.filePath("gnirehtet.exe");
    if (relay != "stand-in")
        QVERIFY(QFile::remove(relayPath));
    if (relay == "not a program") {
        QFile file(relayPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a program\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    // A device whose list never shows the rule: each chain gives up after one pass.
    temp.setScript("reverse --list = exit:0\nrelay = hang\n");
    QSignalSpy timeouts(window.pollTimer, &QTimer::timeout);
    for (const QStringList &chain : { firstChain, nextChain }) {
        temp.clearLog();
        QVERIFY(timeouts.wait(5000));
        CHECK(verifyCommands(temp, chain));
        CHECK(verifyShows(window, SettingUp));
        QVERIFY(window.pollTimer->isActive());
    }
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
               "relay = pid:relay.pid hang\n"
               "reverse localabstract:gnirehtet tcp:31416 = pid:reverse.pid\n"
            << Connected << QStringList { listLine } + setupPass(true);
}

void TestMainWindow::startUp()
{
    QFETCH(QString, script);
    QFETCH(ConnectionStatus, status);
    QFETCH(QStringList, commands);

    TempLocation temp;
    temp.setScript(script);
    MainWindow window;
    QVERIFY(!window.isVisible());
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

QTEST_MAIN(TestMainWindow)
#include "tst_supervisor.moc"

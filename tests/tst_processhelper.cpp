#include "process/processhelper.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <memory>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Everything the runner emits, in order: "out:TEXT", "err:TEXT", "exit:CODE:STATUS".
class Recorder : public QObject
{
public:
    explicit Recorder(ProcessHelper &helper)
    {
        connect(&helper, &ProcessHelper::commandOutput, this, [this](const QString &text) {
            events << "out:" + text;
        });
        connect(&helper, &ProcessHelper::commandError, this, [this](const QString &text) {
            events << "err:" + text;
        });
        connect(&helper, &ProcessHelper::commandExitCode, this,
                [this](int code, QProcess::ExitStatus status) {
            const char *kind = status == QProcess::NormalExit ? "normal" : "crash";
            events << QString("exit:%1:%2").arg(code).arg(kind);
        });
        connect(&helper, &ProcessHelper::setupCommandFinished, this, [this] { events << "setup done"; });
    }

    // Runs the event loop until the list command's end has been reported.
    bool waitForExit(int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!(!events.isEmpty() && events.last().startsWith("exit:")) && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return !events.isEmpty() && events.last().startsWith("exit:");
    }

    QStringList events;
};

using Operation = bool (ProcessHelper::*)();

Operation operationNamed(const QString &name)
{
    static const QHash<QString, Operation> operations {
        { "startRelay", &ProcessHelper::startRelay },
        { "setupReverse", &ProcessHelper::setupReverse },
        { "forwardPort1", &ProcessHelper::forwardPort1 },
        { "forwardPort2", &ProcessHelper::forwardPort2 },
        { "forwardPort3", &ProcessHelper::forwardPort3 },
        { "listReverse", &ProcessHelper::listReverse },
    };
    return operations.value(name);
}

// Reads the pid a fake run wrote with pid:FILE; 0 while it is not there yet.
pid_t readPid(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return pid_t(file.readAll().trimmed().toInt());
}

QRegularExpression exactly(const QString &pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

bool processGone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

QStringList capturedMessages;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    capturedMessages << message;
}

} // namespace

class TestProcessHelper : public QObject
{
    Q_OBJECT

private slots:
    void commandLines_data();
    void commandLines();
    void outputPiecesComeInOrderBeforeExit();
    void exitStatus_data();
    void exitStatus();
    void textUpToFirstNul_data();
    void textUpToFirstNul();
    void silentRunGivesOnlyExitCode();
    void secondCallDuringRunStartsNothing();
    void hungCommandIsKilledAfterBound_data();
    void hungCommandIsKilledAfterBound();
    void runStartedFromEndKeepsItsBound_data();
    void runStartedFromEndKeepsItsBound();
    void childrenRunInToolFolder();
    void relayRunsOnceAtATime();
    void relayOutputIsRead();
    void unstartableTool_data();
    void unstartableTool();
    void untrustedToolNeverRuns_data();
    void untrustedToolNeverRuns();
    void slotsWithoutSenderEmitNothing();
    void destructionEndsRelay();
};

void TestProcessHelper::commandLines_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("commandLine");

    QTest::newRow("startRelay") << "startRelay" << "relay";
    QTest::newRow("setupReverse") << "setupReverse" << "reverse localabstract:gnirehtet tcp:31416";
    QTest::newRow("forwardPort1") << "forwardPort1" << "forward tcp:54345 tcp:54345";
    QTest::newRow("forwardPort2") << "forwardPort2" << "forward tcp:54346 tcp:54346";
    QTest::newRow("forwardPort3") << "forwardPort3" << "forward tcp:54347 tcp:54347";
    QTest::newRow("listReverse") << "listReverse" << "reverse --list";
}

// Each operation runs its own command line, and what it writes on standard error is reported.
void TestProcessHelper::commandLines()
{
    QFETCH(QString, operation);
    QFETCH(QString, commandLine);

    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.installFakeAdb("gnirehtet.exe");
    temp.setScript("* = err:\"boom\\n\"\n");
    ProcessHelper helper;
    Recorder recorder(helper);

    (helper.*operationNamed(operation))();

    QTRY_VERIFY(recorder.events.contains("err:boom\n"));
    QCOMPARE(temp.log(), QStringList { commandLine });
}

// The call returns at once; the pieces follow through the event loop, all before the end.
void TestProcessHelper::outputPiecesComeInOrderBeforeExit()
{
    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript("reverse --list = out:\"a\" sleep:300 out:\"b\\r\\n\" sleep:300 err:\"e\" "
                   "sleep:300 out:\"c\" exit:3\n");
    ProcessHelper helper;
    Recorder recorder(helper);

    QElapsedTimer timer;
    timer.start();
    QVERIFY(helper.listReverse());
    QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(recorder.events, QStringList());

    QVERIFY(recorder.waitForExit());
    const QStringList expected { "out:a", "out:b\r\n", "err:e", "out:c", "exit:3:normal" };
    QCOMPARE(recorder.events, expected);
    QTest::qWait(100);
    QCOMPARE(recorder.events, expected);
}

void TestProcessHelper::exitStatus_data()
{
    QTest::addColumn<QString>("actions");
    QTest::addColumn<QString>("exitPattern");

    QTest::newRow("success") << "exit:0" << "exit:0:normal";
    QTest::newRow("failure") << "exit:1" << "exit:1:normal";
    QTest::newRow("crash") << "crash" << "exit:-?\\d+:crash";
}

void TestProcessHelper::exitStatus()
{
    QFETCH(QString, actions);
    QFETCH(QString, exitPattern);

    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript("reverse --list = " + actions + "\n");
    ProcessHelper helper;
    Recorder recorder(helper);

    QVERIFY(helper.listReverse());

    QVERIFY(recorder.waitForExit());
    QCOMPARE(recorder.events.size(), 1);
    QVERIFY2(exactly(exitPattern).match(recorder.events.first()).hasMatch(),
             qPrintable(recorder.events.first()));
}

void TestProcessHelper::textUpToFirstNul_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("read");

    QTest::newRow("NUL in the middle") << "ab\\0cd" << "ab";
    QTest::newRow("NUL first") << "\\0abc" << "";
    QTest::newRow("no NUL") << "abc\\r\\n" << "abc\r\n";
    QTest::newRow("Cyrillic UTF-8") << "\\xd0\\x9f\\xd1\\x80\\xd0\\xb8\\0x" << QString::fromUtf8("При");
}

// Both streams are read alike: bytes up to the first NUL, as UTF-8.
void TestProcessHelper::textUpToFirstNul()
{
    QFETCH(QString, written);
    QFETCH(QString, read);

    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript("reverse --list = out:\"" + written + "\" sleep:200 err:\"" + written + "\"\n");
    ProcessHelper helper;
    Recorder recorder(helper);

    QVERIFY(helper.listReverse());

    QVERIFY(recorder.waitForExit());
    QCOMPARE(recorder.events, QStringList({ "out:" + read, "err:" + read, "exit:0:normal" }));
}

void TestProcessHelper::silentRunGivesOnlyExitCode()
{
    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript("reverse --list = sleep:100 exit:0\n");
    ProcessHelper helper;
    Recorder recorder(helper);

    QVERIFY(helper.listReverse());

    QVERIFY(recorder.waitForExit());
    QCOMPARE(recorder.events, QStringList { "exit:0:normal" });
}

// A call made while its own command line still runs starts nothing; other command lines still run.
void TestProcessHelper::secondCallDuringRunStartsNothing()
{
    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript("reverse --list = out:\"x\" sleep:300 exit:0\n");
    ProcessHelper helper;
    Recorder recorder(helper);

    QVERIFY(helper.listReverse());
    QVERIFY(!helper.listReverse());
    QVERIFY(helper.forwardPort1());

    QVERIFY(recorder.waitForExit());
    QTRY_VERIFY(recorder.events.contains("setup done"));
    QCOMPARE(recorder.events.count("exit:0:normal"), 1);
    QCOMPARE(recorder.events.count("out:x"), 1);
    QTRY_COMPARE(temp.log().size(), 2);
    QStringList lines = temp.log();
    lines.sort();
    QCOMPARE(lines, QStringList({ "forward tcp:54345 tcp:54345", "reverse --list" }));
}

void TestProcessHelper::hungCommandIsKilledAfterBound_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("end");   // what reports the killed run's end

    QTest::newRow("list") << "listReverse" << "reverse --list" << "exit:-?[1-9]\\d*:crash";
    QTest::newRow("setup command") << "setupReverse" << "reverse localabstract:gnirehtet tcp:31416"
                                   << "setup done";
}

// A hung adb is killed after its bound of 5 s while the event loop goes on, and its
// command line can run again afterwards.
void TestProcessHelper::hungCommandIsKilledAfterBound()
{
    QFETCH(QString, operation);
    QFETCH(QString, commandLine);
    QFETCH(QString, end);

    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript(commandLine + " #1 = pid:hung.pid hang\n" + commandLine + " = out:\"again\"\n");
    ProcessHelper helper;
    Recorder recorder(helper);
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(100);

    QElapsedTimer timer;
    timer.start();
    QVERIFY((helper.*operationNamed(operation))());
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.events.isEmpty(), 15000);
    // The kill must not come before the bound is over, and nothing waited meanwhile.
    QVERIFY2(timer.elapsed() >= 4500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(ticks >= 30, qPrintable(QString::number(ticks)));

    QCOMPARE(recorder.events.size(), 1);
    QVERIFY2(exactly(end).match(recorder.events.first()).hasMatch(), qPrintable(recorder.events.first()));
    const pid_t pid = readPid(temp.filePath("hung.pid"));
    QVERIFY(pid > 0);
    QVERIFY(processGone(pid));

    recorder.events.clear();
    QVERIFY((helper.*operationNamed(operation))());
    QTRY_COMPARE(recorder.events.size(), operation == "listReverse" ? 2 : 1);
    QCOMPARE(temp.log(), QStringList({ commandLine, commandLine }));
}

void TestProcessHelper::runStartedFromEndKeepsItsBound_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("commandLine");

    QTest::newRow("list") << "listReverse" << "reverse --list";
    QTest::newRow("setup command") << "forwardPort2" << "forward tcp:54346 tcp:54346";
}

// A receiver of a run's end starts the same command again (as a check does when its
// chosen device went away); the new run hangs and must still be killed after its bound.
void TestProcessHelper::runStartedFromEndKeepsItsBound()
{
    QFETCH(QString, operation);
    QFETCH(QString, commandLine);

    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript(commandLine + " #1 = exit:1\n" + commandLine + " #2 = pid:hung.pid hang\n");
    ProcessHelper helper;
    Recorder recorder(helper);
    const Operation run = operationNamed(operation);
    int restarts = 0;
    auto restart = [&] {
        if (restarts++ == 0)
            QVERIFY((helper.*run)());
    };
    connect(&helper, &ProcessHelper::commandExitCode, this, restart);
    connect(&helper, &ProcessHelper::setupCommandFinished, this, restart);

    QElapsedTimer timer;
    timer.start();
    QVERIFY((helper.*run)());
    QTRY_VERIFY(readPid(temp.filePath("hung.pid")) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(restarts, 2, 15000);
    QVERIFY2(timer.elapsed() >= 4500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(processGone(readPid(temp.filePath("hung.pid"))));
    QCOMPARE(temp.log(), QStringList({ commandLine, commandLine }));
}

// adb's server outlives the program and keeps its working folder busy: every child
// runs in the tools' folder, never in the one the program was started from.
void TestProcessHelper::childrenRunInToolFolder()
{
    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.installFakeAdb("gnirehtet.exe");
    temp.setScript("relay = cwd:relay.cwd hang\n"
                   "reverse --list = cwd:list.cwd\n"
                   "forward tcp:54345 tcp:54345 = cwd:forward.cwd\n");
    QTemporaryDir startFolder;
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(startFolder.path()));
    ProcessHelper helper;
    QVERIFY(helper.startRelay());
    QVERIFY(helper.listReverse());
    QVERIFY(helper.forwardPort1());
    QDir::setCurrent(previous);

    const QString toolFolder = QFileInfo(temp.filePath("adb.exe")).canonicalPath();
    for (const char *file : { "relay.cwd", "list.cwd", "forward.cwd" }) {
        QTRY_VERIFY(QFile::exists(temp.filePath(file)));
        QTRY_COMPARE(QString::fromLocal8Bit(readFile(temp.filePath(file))), toolFolder);
    }
}

void TestProcessHelper::relayRunsOnceAtATime()
{
    TempLocation temp;
    temp.installFakeAdb("gnirehtet.exe");
    temp.setScript("relay #1 = sleep:200\n"
                   "relay = hang\n");
    ProcessHelper helper;
    Recorder recorder(helper);
    QVERIFY(!helper.isRelayRunning());

    QVERIFY(helper.startRelay());
    QVERIFY(helper.isRelayRunning());
    QVERIFY(!helper.startRelay());
    QTRY_VERIFY(!helper.isRelayRunning());
    QCOMPARE(temp.log(), QStringList { "relay" });

    QVERIFY(helper.startRelay());
    QVERIFY(helper.isRelayRunning());
    QTRY_COMPARE(temp.log(), QStringList({ "relay", "relay" }));
    QCOMPARE(recorder.events, QStringList());
}

// Nobody reads the relay's standard output, so a chatty relay must never block on it.
// The relay's log is read as it comes: a relay that logs a lot never blocks on a full
// pipe, and its line of the terminal's client coming in is told once.
void TestProcessHelper::relayOutputIsRead()
{
    TempLocation temp;
    temp.installFakeAdb("gnirehtet.exe");
    temp.setScript("relay = out:\"" + QString(1 << 20, 'x') + "\\n2017-05-02 12:34:56.789 INFO TunnelServer: "
                   "Client #0 connected\\n\" touch:done hang\n");
    ProcessHelper helper;
    QSignalSpy clients(&helper, &ProcessHelper::relayClientsChanged);

    helper.startRelay();

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(temp.filePath("done")), 10000);
    QTRY_COMPARE(clients.count(), 1);
    QTest::qWait(100);
    QCOMPARE(clients.count(), 1);
}

void TestProcessHelper::unstartableTool_data()
{
    QTest::addColumn<bool>("present");

    QTest::newRow("missing") << false;
    QTest::newRow("not executable") << true;
}

// A tool that cannot start leaves no trace: no signal, no relay.
void TestProcessHelper::unstartableTool()
{
    QFETCH(bool, present);

    TempLocation temp;
    if (present) {
        for (const QString name : { "adb.exe", "gnirehtet.exe" }) {
            temp.installFakeAdb(name);
            QVERIFY(QFile::setPermissions(temp.filePath(name),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
    }
    ProcessHelper helper;
    Recorder recorder(helper);

    QVERIFY(!helper.listReverse());
    QVERIFY(!helper.setupReverse());
    QVERIFY(!helper.startRelay());
    QVERIFY(!helper.isRelayRunning());
    QTest::qWait(200);

    QVERIFY(!helper.isRelayRunning());
    QCOMPARE(recorder.events, QStringList());
}

void TestProcessHelper::untrustedToolNeverRuns_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("runs");

    QTest::newRow("mode 0755 (runs)") << "0755" << true;
    QTest::newRow("group-writable 0770") << "0770" << false;
    QTest::newRow("others-writable 0707") << "0707" << false;
    QTest::newRow("symlink to a good copy") << "symlink" << false;
    QTest::newRow("owned by another user") << "foreign" << false;
}

void TestProcessHelper::untrustedToolNeverRuns()
{
    QFETCH(QString, kind);
    QFETCH(bool, runs);
    if (kind == "foreign" && ::geteuid() != 0)
        QSKIP("only root can give a file to another user");

    TempLocation temp;
    for (const QString name : { "adb.exe", "gnirehtet.exe" }) {
        const QString path = temp.filePath(name);
        if (kind == "symlink") {
            temp.installFakeAdb("good-" + name);
            QVERIFY(QFile::link(temp.filePath("good-" + name), path));
            continue;
        }
        temp.installFakeAdb(name);
        if (kind == "foreign")
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        else
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(kind.toInt(nullptr, 8))), 0);
    }
    ProcessHelper helper;
    Recorder recorder(helper);

    QCOMPARE(helper.listReverse(), runs);
    QCOMPARE(helper.startRelay(), runs);

    if (runs) {
        QVERIFY(recorder.waitForExit());
        QCOMPARE(recorder.events, QStringList { "exit:0:normal" });
        QTRY_COMPARE(temp.log().size(), 2);
        QVERIFY(temp.log().contains("reverse --list"));
        QVERIFY(temp.log().contains("relay"));
    } else {
        QVERIFY(!helper.isRelayRunning());
        QTest::qWait(200);
        QCOMPARE(recorder.events, QStringList());
        QVERIFY(!QFile::exists(temp.filePath("fakeadb.log")));
    }
}

void TestProcessHelper::slotsWithoutSenderEmitNothing()
{
    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    ProcessHelper helper;
    Recorder recorder(helper);

    QVERIFY(QMetaObject::invokeMethod(&helper, "readCommandOutput"));
    QVERIFY(QMetaObject::invokeMethod(&helper, "readCommandError"));
    QVERIFY(QMetaObject::invokeMethod(&helper, "commandFinished", Q_ARG(int, 0),
                                      Q_ARG(QProcess::ExitStatus, QProcess::NormalExit)));

    QCOMPARE(recorder.events, QStringList());
}

void TestProcessHelper::destructionEndsRelay()
{
    TempLocation temp;
    temp.installFakeAdb("gnirehtet.exe");
    temp.setScript("relay = pid:relay.pid hang\n");
    auto helper = std::make_unique<ProcessHelper>();
    Recorder recorder(*helper);

    helper->startRelay();
    QTRY_VERIFY(readPid(temp.filePath("relay.pid")) > 0);
    const pid_t pid = readPid(temp.filePath("relay.pid"));

    capturedMessages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    helper.reset();
    qInstallMessageHandler(previous);

    QVERIFY(processGone(pid));
    QCOMPARE(recorder.events, QStringList());
    for (const QString &message : qAsConst(capturedMessages))
        QVERIFY2(!message.contains("still running"), qPrintable(message));
}

QTEST_MAIN(TestProcessHelper)
#include "tst_processhelper.moc"

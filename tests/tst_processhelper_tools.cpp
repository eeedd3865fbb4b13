// The tools themselves: the relay, the folder they run in, files that must not run.

#include "tst_processhelper.h"

#include "cycle/adbclientfinder.h"

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList capturedMessages;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    capturedMessages << message;
}

} // namespace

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
    helper.listReverse();
    helper.forwardPort1();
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

// A tool that cannot start leaves no relay and tells no list's end; each run's caller hears
// why it did not run.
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
    Results results;

    helper.listReverse(results.collect());
    helper.setupReverse(results.collect());
    QVERIFY(!helper.startRelay());
    QVERIFY(!helper.isRelayRunning());
    QTRY_COMPARE(results.ended.size(), 2);
    for (const RunResult &result : qAsConst(results.ended)) {
        QVERIFY(!result.started);
        QVERIFY(!result.refusal.isEmpty());
    }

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
    // Our adb's version, asked for the log at the first choice, goes by the same rule.
    AdbClientFinder finder(helper);

    Results results;
    helper.listReverse(results.collect());
    QCOMPARE(helper.startRelay(), runs);
    QCOMPARE(finder.choose(), std::optional<QString>(helper.deployedAdb()));
    QTRY_COMPARE(results.ended.size(), 1);
    QCOMPARE(results.ended.first().started, runs);

    if (runs) {
        QVERIFY(recorder.waitForExit());
        QCOMPARE(recorder.events, QStringList { "exit:0:normal" });
        QTRY_COMPARE(temp.log().size(), 3);
        QVERIFY(temp.log().contains("reverse --list"));
        QVERIFY(temp.log().contains("relay"));
        QVERIFY(temp.log().contains("version"));
    } else {
        QVERIFY(!helper.isRelayRunning());
        QTest::qWait(200);
        QCOMPARE(recorder.events, QStringList());
        QVERIFY(!QFile::exists(temp.filePath("fakeadb.log")));
    }
}

// The device tracker ended from outside is started again by the next call, a second after
// its previous start at the soonest.
void TestProcessHelper::trackerStartsAgainAfterItEnds()
{
    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.installFakeAdb("gnirehtet.exe");
    temp.setScript("track-devices #1 = pid:tracker1.pid hang\n"
                   "track-devices = pid:tracker2.pid hang\n"
                   "relay = hang\n");
    ProcessHelper helper;
    // The relay, tied to the program's life in the same way, runs beside it.
    QVERIFY(helper.startRelay());

    QVERIFY(helper.trackDevices());
    QVERIFY(!helper.trackDevices());
    QTRY_VERIFY(readPid(temp.filePath("tracker1.pid")) > 0);
    QCOMPARE(::kill(readPid(temp.filePath("tracker1.pid")), SIGKILL), 0);
    bool started = false;  // the macro evaluates once more at its end
    QTRY_VERIFY(started || (started = helper.trackDevices()));
    QTRY_VERIFY(readPid(temp.filePath("tracker2.pid")) > 0);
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

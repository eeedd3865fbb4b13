// adb's command runs: their command lines, output, exit and bounds.

#include "tst_processhelper.h"

#include <QTimer>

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
    QVERIFY(helper.setupReverse());

    QVERIFY(recorder.waitForExit());
    QTRY_VERIFY(recorder.events.contains("setup done"));
    QCOMPARE(recorder.events.count("exit:0:normal"), 1);
    QCOMPARE(recorder.events.count("out:x"), 1);
    QTRY_COMPARE(temp.log().size(), 2);
    QStringList lines = temp.log();
    lines.sort();
    QCOMPARE(lines, QStringList({ "reverse --list", "reverse localabstract:gnirehtet tcp:31416" }));
}

// The setup pass's forward of a port sets it: a put-back of that port meanwhile starts
// nothing, one of another port runs.
void TestProcessHelper::putBackWaitsForTheSetupForward()
{
    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript("forward tcp:54346 tcp:54346 = sleep:500 exit:0\n");
    ProcessHelper helper;
    QSignalSpy putBack(&helper, &ProcessHelper::forwardPutBack);

    QVERIFY(helper.forwardPort2());
    QVERIFY(!helper.putBackForward(54346));
    QVERIFY(helper.putBackForward(54345));
    QTRY_COMPARE(putBack.count(), 1);
    QCOMPARE(putBack.at(0).at(0).value<quint16>(), quint16(54345));
    QTRY_COMPARE(temp.log().size(), 2);
    // Once it has ended, the port may be put back again.
    bool started = false;  // the macro evaluates once more at its end
    QTRY_VERIFY(started || (started = helper.putBackForward(54346)));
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
    QTest::newRow("setup command") << "setupReverse" << "reverse localabstract:gnirehtet tcp:31416";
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

QTEST_MAIN(TestProcessHelper)

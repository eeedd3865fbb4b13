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

    operationNamed(operation)(helper, {});

    QTRY_VERIFY(recorder.events.contains("err:boom\n"));
    QCOMPARE(temp.log(), QStringList { commandLine });
}

// The call returns at once; once the run has ended, its whole output, its error and its end
// are told in that order, and the result reaches the caller with the same.
void TestProcessHelper::listTellsOutputErrorThenEnd()
{
    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript("reverse --list = out:\"a\" sleep:300 out:\"b\\r\\n\" sleep:300 err:\"e\" "
                   "sleep:300 out:\"c\" exit:3\n");
    ProcessHelper helper;
    Recorder recorder(helper);
    Results results;

    QElapsedTimer timer;
    timer.start();
    helper.listReverse(results.collect());
    QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(recorder.events, QStringList());

    QVERIFY(recorder.waitForExit());
    const QStringList expected { "out:ab\r\nc", "err:e", "exit:3:normal" };
    QCOMPARE(recorder.events, expected);
    QCOMPARE(results.ended.size(), 1);
    QCOMPARE(results.ended.first().outputText(), QString("ab\r\nc"));
    QCOMPARE(results.ended.first().exitCode, 3);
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

    helper.listReverse();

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

    helper.listReverse();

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

    helper.listReverse();

    QVERIFY(recorder.waitForExit());
    QCOMPARE(recorder.events, QStringList { "exit:0:normal" });
}

// A call made while its own command line still runs starts nothing, and its caller is told
// so, later than the call; other command lines still run.
void TestProcessHelper::secondCallDuringRunIsRefused()
{
    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript("reverse --list = out:\"x\" sleep:300 exit:0\n");
    ProcessHelper helper;
    Recorder recorder(helper);
    Results first;
    Results second;
    Results setup;

    helper.listReverse(first.collect());
    helper.listReverse(second.collect());
    helper.setupReverse(setup.collect());
    QCOMPARE(second.ended.size(), 0);

    QTRY_COMPARE(second.ended.size(), 1);
    QVERIFY(!second.ended.first().started);
    QVERIFY(!second.ended.first().refusal.isEmpty());
    QVERIFY(recorder.waitForExit());
    QTRY_COMPARE(setup.ended.size(), 1);
    QVERIFY(setup.ended.first().succeeded());
    QCOMPARE(first.ended.size(), 1);
    QCOMPARE(first.ended.first().outputText(), QString("x"));
    QCOMPARE(recorder.events.count("exit:0:normal"), 1);
    QCOMPARE(recorder.events.count("out:x"), 1);
    QTRY_COMPARE(temp.log().size(), 2);
    QStringList lines = temp.log();
    lines.sort();
    QCOMPARE(lines, QStringList({ "reverse --list", "reverse localabstract:gnirehtet tcp:31416" }));
}

// The setup pass's forward of a port sets it: a put-back of that port meanwhile is refused,
// one of another port runs.
void TestProcessHelper::putBackWaitsForTheSetupForward()
{
    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript("forward tcp:54346 tcp:54346 = sleep:500 exit:0\n");
    ProcessHelper helper;
    Results setup;
    Results sameBack;
    Results otherBack;

    helper.forwardPort2(setup.collect());
    helper.forwardPort(54346, sameBack.collect());
    helper.forwardPort(54345, otherBack.collect());
    QTRY_COMPARE(sameBack.ended.size(), 1);
    QVERIFY(!sameBack.ended.first().started);
    QTRY_COMPARE(otherBack.ended.size(), 1);
    QVERIFY(otherBack.ended.first().succeeded());
    QTRY_COMPARE(setup.ended.size(), 1);
    QCOMPARE(temp.log().size(), 2);
    // Once it has ended, the port may be put back again.
    helper.forwardPort(54346, sameBack.collect());
    QTRY_COMPARE(sameBack.ended.size(), 2);
    QVERIFY(sameBack.ended.last().succeeded());
}

void TestProcessHelper::hungCommandIsKilledAfterBound_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("commandLine");

    QTest::newRow("list") << "listReverse" << "reverse --list";
    QTest::newRow("setup command") << "setupReverse" << "reverse localabstract:gnirehtet tcp:31416";
}

// A hung adb is killed after its bound of 5 s while the event loop goes on, its caller is
// told so, and its command line can run again afterwards.
void TestProcessHelper::hungCommandIsKilledAfterBound()
{
    QFETCH(QString, operation);
    QFETCH(QString, commandLine);

    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript(commandLine + " #1 = pid:hung.pid hang\n" + commandLine + " = out:\"again\"\n");
    ProcessHelper helper;
    Results results;
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(100);

    QElapsedTimer timer;
    timer.start();
    operationNamed(operation)(helper, results.collect());
    QTRY_VERIFY_WITH_TIMEOUT(!results.ended.isEmpty(), 15000);
    // The kill must not come before the bound is over, and nothing waited meanwhile.
    QVERIFY2(timer.elapsed() >= 4500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(ticks >= 30, qPrintable(QString::number(ticks)));

    QCOMPARE(results.ended.size(), 1);
    QVERIFY(results.ended.first().killed);
    QVERIFY(!results.ended.first().succeeded());
    const pid_t pid = readPid(temp.filePath("hung.pid"));
    QVERIFY(pid > 0);
    QVERIFY(processGone(pid));

    operationNamed(operation)(helper, results.collect());
    QTRY_COMPARE(results.ended.size(), 2);
    QVERIFY(results.ended.last().succeeded());
    QCOMPARE(temp.log(), QStringList({ commandLine, commandLine }));
}

void TestProcessHelper::runStartedFromEndKeepsItsBound_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("commandLine");

    QTest::newRow("list") << "listReverse" << "reverse --list";
    QTest::newRow("setup command") << "setupReverse" << "reverse localabstract:gnirehtet tcp:31416";
}

// The code told of a run's end starts the same command again (as a check does when its
// chosen device went away); the new run hangs and must still be killed after its bound.
void TestProcessHelper::runStartedFromEndKeepsItsBound()
{
    QFETCH(QString, operation);
    QFETCH(QString, commandLine);

    TempLocation temp;
    temp.installFakeAdb("adb.exe");
    temp.setScript(commandLine + " #1 = exit:1\n" + commandLine + " #2 = pid:hung.pid hang\n");
    ProcessHelper helper;
    const Operation run = operationNamed(operation);
    QList<RunResult> ended;
    RunDone again = [&](const RunResult &result) {
        ended << result;
        if (ended.size() == 1)
            run(helper, again);
    };

    QElapsedTimer timer;
    timer.start();
    run(helper, again);
    QTRY_VERIFY(readPid(temp.filePath("hung.pid")) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, 15000);
    QVERIFY2(timer.elapsed() >= 4500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(ended.last().killed);
    QVERIFY(processGone(readPid(temp.filePath("hung.pid"))));
    QCOMPARE(temp.log(), QStringList({ commandLine, commandLine }));
}

QTEST_MAIN(TestProcessHelper)

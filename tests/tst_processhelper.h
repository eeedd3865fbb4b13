#ifndef TST_PROCESSHELPER_H
#define TST_PROCESSHELPER_H

// The command runner with the stand-in adb. One test program over two files:
// tst_processhelper.cpp (adb's command runs) and tst_processhelper_tools.cpp (the
// tools themselves: the relay, their folder, files that must not run).

#include "process/processhelper.h"
#include "testsupport.h"

#include <QElapsedTimer>

#include <functional>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <sys/types.h>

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

// An operation of the runner by its name; startRelay's result is told as a run's would be.
using Operation = std::function<void(ProcessHelper &, RunDone)>;

inline Operation operationNamed(const QString &name)
{
    static const QHash<QString, Operation> operations {
        { "startRelay", [](ProcessHelper &helper, RunDone done) {
              RunResult result;
              result.started = helper.startRelay();
              if (done)
                  done(result);
          } },
        { "setupReverse", [](ProcessHelper &helper, RunDone done) { helper.setupReverse(done); } },
        { "forwardPort1", [](ProcessHelper &helper, RunDone done) { helper.forwardPort1(done); } },
        { "forwardPort2", [](ProcessHelper &helper, RunDone done) { helper.forwardPort2(done); } },
        { "forwardPort3", [](ProcessHelper &helper, RunDone done) { helper.forwardPort3(done); } },
        { "listReverse", [](ProcessHelper &helper, RunDone done) { helper.listReverse(done); } },
    };
    return operations.value(name);
}

// The results of the runs that a test asked for, in the order they ended.
struct Results {
    RunDone collect()
    {
        return [this](const RunResult &result) { ended << result; };
    }
    QList<RunResult> ended;
};

inline QRegularExpression exactly(const QString &pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

inline bool processGone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

class TestProcessHelper : public QObject
{
    Q_OBJECT

private slots:
    void commandLines_data();
    void commandLines();
    void listTellsOutputErrorThenEnd();
    void exitStatus_data();
    void exitStatus();
    void textUpToFirstNul_data();
    void textUpToFirstNul();
    void silentRunGivesOnlyExitCode();
    void secondCallDuringRunIsRefused();
    void putBackWaitsForTheSetupForward();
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
    void trackerStartsAgainAfterItEnds();
    void destructionEndsRelay();
};

#endif // TST_PROCESSHELPER_H

#ifndef TST_PROCESSHELPER_H
#define TST_PROCESSHELPER_H

// The command runner with the stand-in adb. One test program over two files:
// tst_processhelper.cpp (adb's command runs) and tst_processhelper_tools.cpp (the
// tools themselves: the relay, their folder, files that must not run).

#include "process/processhelper.h"
#include "testsupport.h"

#include <QElapsedTimer>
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

inline Operation operationNamed(const QString &name)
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
    void outputPiecesComeInOrderBeforeExit();
    void exitStatus_data();
    void exitStatus();
    void textUpToFirstNul_data();
    void textUpToFirstNul();
    void silentRunGivesOnlyExitCode();
    void secondCallDuringRunStartsNothing();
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
    void slotsWithoutSenderEmitNothing();
    void destructionEndsRelay();
};

#endif // TST_PROCESSHELPER_H

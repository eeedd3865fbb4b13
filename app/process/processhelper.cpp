#include "process/processhelper.h"

#include "process/adboutput.h"
#include "process/filetrust.h"
#include "process/portowner.h"
#include "process/relayoutput.h"
#include "process/tooldeployment.h"

#include <QByteArray>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <memory>

#ifdef Q_OS_UNIX
#include <QFile>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// adb has no timeout of its own: a device that takes a request and never answers holds
// the command for ever. A normal run takes milliseconds and a server start a few seconds;
// a server still starting when its client is killed goes on and serves the next check.
const int commandTimeout = 5000;
// A killed child is reaped at once; the bound only guards against a kernel that never lets go.
const int killTimeout = 5000;

QString runFault(const QString &program, bool deployed)
{
#ifdef Q_OS_UNIX
    // The temporary directory of a POSIX machine is shared by all users, so a tool file
    // that someone else planted or could have rewritten must never run.
    struct stat info;
    if (::lstat(QFile::encodeName(program).constData(), &info) != 0)
        return QStringLiteral("файла нет");
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("не обычный файл");
    // Another program's file and every folder above it must be closed to others.
    if (!deployed)
        return whyOthersMayChange(program);
    // Ours lies in the shared temporary folder, whose sticky bit keeps it ours.
    if (info.st_uid != ::geteuid())
        return QStringLiteral("файл другого пользователя");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("файл могут изменить другие пользователи");
    return QString();
#else
    // Windows: the user's temporary folder is the user's own; the system's rights guard
    // another program's folder, and a file that may not run fails to start.
    if (deployed)
        return QString();
    const QFileInfo file(program);
    if (!file.exists())
        return QStringLiteral("файла нет или он недоступен");
    return file.isFile() ? whyOthersMayChange(program) : QStringLiteral("не обычный файл");
#endif
}

// Our rule goes with these, while the program runs and at its end.
QStringList ruleRemoval()
{
    return { "reverse", "--remove", "localabstract:gnirehtet" };
}

QString textUpToNul(QByteArray bytes)
{
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

QString forwardPurpose(quint16 port)
{
    return QStringLiteral("forward %1").arg(port);
}

} // namespace

QString RunResult::outputText() const
{
    return textUpToNul(output);
}

QString RunResult::errorText() const
{
    return textUpToNul(error);
}

ProcessHelper::ProcessHelper(QObject *parent)
    : QObject(parent)
    , ourAdbPath(deployedToolPath(QStringLiteral("adb.exe")))
    , adbPath(ourAdbPath)
    , gnirehtetPath(deployedToolPath(QStringLiteral("gnirehtet.exe")))
{
    // The relay's log is read as it comes, so that its pipe never fills, and tells at once
    // of the terminal's tunnel client.
    connect(&relayProcess, &QProcess::readyReadStandardOutput, this, &ProcessHelper::readRelayOutput);
    connect(&relayProcess, &QProcess::readyReadStandardError, this, [this] { readChildError(relayProcess); });
    connect(&relayProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
            this, &ProcessHelper::relayFinished);
    connect(&trackProcess, &QProcess::readyReadStandardOutput, this, &ProcessHelper::readDeviceReports);
    connect(&trackProcess, &QProcess::readyReadStandardError, this, [this] { readChildError(trackProcess); });
    prepare(relayProcess);
    prepare(trackProcess);
}

void ProcessHelper::prepare(QProcess &process) const
{
    // adb's server outlives the program: started in the folder the program was started from
    // (a USB stick, say), it would keep that folder busy. The tools' own folder is safe.
    process.setWorkingDirectory(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    // Other Android software sets ANDROID_SERIAL for the whole user; adb would aim every
    // command without "-s" at that device, attached or not. The program picks its device itself.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ANDROID_SERIAL"));
    process.setProcessEnvironment(environment);
}

ProcessHelper::~ProcessHelper()
{
    // End the children here, relay included, so that none outlives the tool and
    // QProcess has nothing left to complain about when it is destroyed. Nobody is told.
    for (QProcess *process : std::as_const(runs)) {
        process->disconnect(this);
        process->kill();
        process->waitForFinished(killTimeout);
    }
    for (QProcess *process : { static_cast<QProcess *>(&trackProcess), static_cast<QProcess *>(&relayProcess) }) {
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(killTimeout);
        }
    }
}

void ProcessHelper::run(const QString &purpose, const QString &program, bool deployed, const QStringList &arguments,
                        int boundMs, RunDone done)
{
    launch(purpose, program, deployed, arguments, boundMs, std::move(done));
}

QProcess *ProcessHelper::launch(const QString &purpose, const QString &program, bool deployed,
                                const QStringList &arguments, int boundMs, RunDone done)
{
    const QString refusal = runs.contains(purpose) ? QStringLiteral("выполняется предыдущий запуск")
                            : program.isEmpty()   ? QStringLiteral("нет папки инструментов")
                                                  : runFault(program, deployed);
    if (!refusal.isEmpty()) {
        RunResult result;
        result.refusal = refusal;
        // Told after this call returns, as every other end is.
        QTimer::singleShot(0, this, [done, result] {
            if (done)
                done(result);
        });
        return nullptr;
    }
    auto *process = new QProcess(this);
    prepare(*process);
    runs.insert(purpose, process);
    auto *bound = new QTimer(process);
    bound->setSingleShot(true);
    auto result = std::make_shared<RunResult>();
    connect(bound, &QTimer::timeout, process, [process, result] {
        result->killed = true;
        process->kill();
    });
    const auto end = [this, purpose, process, result, done] {
        runs.remove(purpose);
        process->disconnect(this);
        process->deleteLater();
        result->output = process->readAllStandardOutput();
        result->error = process->readAllStandardError();
        if (done)
            done(*result);
    };
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [result, end](int exitCode, QProcess::ExitStatus exitStatus) {
        result->started = true;
        result->exitCode = exitCode;
        result->exitStatus = exitStatus;
        end();
    });
    connect(process, &QProcess::errorOccurred, this, [process, result, end](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        result->refusal = process->errorString();
        end();
    }, Qt::QueuedConnection);
    process->start(program, arguments, QIODevice::ReadOnly);
    bound->start(boundMs);
    return process;
}

void ProcessHelper::runAdb(const QString &purpose, const QStringList &arguments, RunDone done, bool tellsOutput)
{
    const QStringList target = deviceSerial.isEmpty() ? QStringList() : QStringList { "-s", deviceSerial };
    launch(purpose, adbPath, adbPath == ourAdbPath, target + arguments, commandTimeout,
           [this, done, tellsOutput](const RunResult &result) {
        // A stream that carried bytes is told, even when its text ends at once at a NUL.
        if (tellsOutput && !result.output.isEmpty())
            emit commandOutput(result.outputText());
        if (!result.error.isEmpty()) {
            noteAdbError(result.errorText());
            emit commandError(result.errorText());
        }
        if (tellsOutput && result.started)
            emit commandExitCode(result.exitCode, result.exitStatus);
        if (done)
            done(result);
    });
}

void ProcessHelper::setupReverse(RunDone done)
{
    runAdb(QStringLiteral("reverse"), { "reverse", "localabstract:gnirehtet", "tcp:31416" }, std::move(done));
}

void ProcessHelper::forwardPort1(RunDone done)
{
    forwardPort(forwardedPorts[0], std::move(done));
}

void ProcessHelper::forwardPort2(RunDone done)
{
    forwardPort(forwardedPorts[1], std::move(done));
}

void ProcessHelper::forwardPort3(RunDone done)
{
    forwardPort(forwardedPorts[2], std::move(done));
}

void ProcessHelper::forwardPort(quint16 port, RunDone done)
{
    const QString spec = QStringLiteral("tcp:%1").arg(port);
    runAdb(forwardPurpose(port), { "forward", spec, spec }, std::move(done));
}

void ProcessHelper::listReverse(RunDone done)
{
    runAdb(QStringLiteral("reverse --list"), { "reverse", "--list" }, std::move(done), true);
}

void ProcessHelper::removeReverse(RunDone done)
{
    runAdb(QStringLiteral("reverse --remove"), ruleRemoval(), std::move(done));
}

void ProcessHelper::startServer(RunDone done)
{
    runAdb(QStringLiteral("start-server"), { "start-server" }, std::move(done));
}

void ProcessHelper::listDevices(RunDone done)
{
    runAdb(QStringLiteral("devices"), { "devices" }, std::move(done));
}

void ProcessHelper::runOnTerminal(const QStringList &command, RunDone done)
{
    runAdb(QStringLiteral("shell"), QStringList { "shell" } + command, std::move(done));
}

bool ProcessHelper::startRelay()
{
    if (gnirehtetPath.isEmpty() || relayProcess.state() != QProcess::NotRunning
            || !runFault(gnirehtetPath, true).isEmpty())
        return false;
    relayOutput.clear();
    // Waiting for the start (not the end) lets a relay that started count as running
    // right away on every platform, before the event loop has run again.
    if (!relayProcess.startTied(gnirehtetPath, { "relay" }))
        return false;
    emit relayStarted();
    return true;
}

bool ProcessHelper::trackDevices()
{
    // A tracker ended from outside whose end has not been told yet (its process is gone) is
    // collected now, without waiting.
    if (trackProcess.state() == QProcess::Running && PortOwner::executableOf(trackProcess.processId()).isEmpty())
        trackProcess.waitForFinished(0);
    // A tracker that ends at once (its server fails to start) is not restarted in a loop.
    if (trackProcess.state() != QProcess::NotRunning || (trackStarted.isValid() && trackStarted.elapsed() < 1000))
        return false;
    trackStarted.start();
    trackOutput.clear();
    if (adbPath.isEmpty() || !runFault(adbPath, adbPath == ourAdbPath).isEmpty())
        return false;
    return trackProcess.startTied(adbPath, { "track-devices" });
}

void ProcessHelper::readDeviceReports()
{
    // Any output of the tracker means a change, and starts a check; the lists it reports
    // tell plug-ins and unplugs.
    const QByteArray output = trackProcess.readAllStandardOutput();
    if (output.isEmpty())
        return;
    trackOutput += output;
    for (const QStringList &serials : takeTrackedSerials(&trackOutput))
        emit devicesTracked(serials);
    emit devicesChanged();
}

void ProcessHelper::readRelayOutput()
{
    relayOutput += relayProcess.readAllStandardOutput();
    const QList<QByteArray> lines = takeLines(&relayOutput);
    if (std::any_of(lines.cbegin(), lines.cend(), reportsClientChange))
        emit relayClientsChanged();
}

void ProcessHelper::readChildError(QProcess &process)
{
    const QString error = textUpToNul(process.readAllStandardError());
    if (error.isEmpty())
        return;
    if (&process == &trackProcess)
        noteAdbError(error);
    emit commandError(error);
}

void ProcessHelper::noteAdbError(const QString &error)
{
    for (const QString &line : error.split(QLatin1Char('\n'))) {
        if (adbErrorFromText(line) == AdbError::OtherServerVersion)
            emit otherServerKilled(line.trimmed());
    }
}

QString ProcessHelper::removeReverseBeforeExit(int timeout)
{
    // Nothing is left to hear of its end: the bound is the wait itself. A rule being set
    // or taken away right now gives way to this last removal.
    for (const char *purpose : { "reverse", "reverse --remove" }) {
        if (QProcess *process = runs.take(QLatin1String(purpose))) {
            process->disconnect(this);
            process->kill();
            process->waitForFinished(killTimeout);
            process->deleteLater();
        }
    }
    auto result = std::make_shared<RunResult>();
    const QStringList target = deviceSerial.isEmpty() ? QStringList() : QStringList { "-s", deviceSerial };
    QProcess *process = launch(QStringLiteral("reverse --remove"), adbPath, adbPath == ourAdbPath,
                               target + ruleRemoval(), timeout,
                               [result](const RunResult &ended) { *result = ended; });
    if (!process)
        return QStringLiteral("adb не запускается");
    // The run's own end handler fills the result from within the wait.
    if (!process->waitForFinished(timeout)) {
        if (process->error() == QProcess::FailedToStart)
            return QStringLiteral("adb не запускается: ") + process->errorString();
        process->kill();
        process->waitForFinished(killTimeout);
        return QStringLiteral("adb не ответил за %1 мс").arg(timeout);
    }
    if (!result->started)
        return QStringLiteral("adb не запускается");
    if (result->exitStatus != QProcess::NormalExit)
        return QStringLiteral("adb аварийно завершился");
    if (result->exitCode != 0) {
        const QString error = result->errorText().simplified();
        return QStringLiteral("adb завершился с кодом %1").arg(result->exitCode)
                + (error.isEmpty() ? QString() : QStringLiteral(": ") + error);
    }
    return QString();
}

void ProcessHelper::setAdbProgram(const QString &program)
{
    const QString wanted = program.isEmpty() ? ourAdbPath : program;
    if (wanted == adbPath)
        return;
    adbPath = wanted;
    // The tracker is a client too: it follows the server through the new one, at once.
    if (trackProcess.state() != QProcess::NotRunning) {
        trackProcess.kill();
        trackProcess.waitForFinished(killTimeout);
    }
    trackStarted.invalidate();
}

QString ProcessHelper::whyNotRunnable(const QString &program, bool deployed)
{
    return runFault(program, deployed);
}

bool ProcessHelper::isRelayRunning() const
{
    return relayProcess.state() == QProcess::Running;
}

#include "process/processhelper.h"

#include "process/adboutput.h"
#include "process/filetrust.h"
#include "process/relayoutput.h"

#include <QByteArray>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <iterator>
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

bool mayStart(const QProcess &process, const QString &program, bool deployed)
{
    return !program.isEmpty() && process.state() == QProcess::NotRunning
            && runFault(program, deployed).isEmpty();
}

// Qt gives an empty path for a temporary directory that does not exist; the tools
// are then nowhere, not in the root directory.
QString toolPath(const QString &name)
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    return location.isEmpty() ? QString() : location + name;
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

} // namespace

ProcessHelper::ProcessHelper(QObject *parent)
    : QObject(parent)
    , ourAdbPath(toolPath("/adb.exe"))
    , adbPath(ourAdbPath)
    , gnirehtetPath(toolPath("/gnirehtet.exe"))
{
    // The relay's log is read as it comes, so that its pipe never fills, and tells at once
    // of the terminal's tunnel client.
    connect(&relayProcess, &QProcess::readyReadStandardOutput, this, &ProcessHelper::readRelayOutput);
    connect(&relayProcess, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&relayProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
            this, &ProcessHelper::relayFinished);
    connect(&reverseProcess, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&forwardProcess1, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&forwardProcess2, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&forwardProcess3, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&putBackProcess, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&putBackProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus exitStatus) {
        stopBound(putBackProcess);
        emit forwardPutBack(putBackPort, exitStatus == QProcess::NormalExit && exitCode == 0);
    });
    connect(&serverProcess, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&serverProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, [this] {
        stopBound(serverProcess);
        emit serverStartFinished();
    });
    connect(&listProcess, &QProcess::readyReadStandardOutput, this, &ProcessHelper::readCommandOutput);
    connect(&listProcess, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&listProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
            this, &ProcessHelper::commandFinished);

    connect(&removeProcess, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&devicesProcess, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&devicesProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus exitStatus) {
        stopBound(devicesProcess);
        const QByteArray output = devicesProcess.readAllStandardOutput();
        // A list cut short by a kill or an error names no device for sure.
        emit devicesListed(exitStatus == QProcess::NormalExit && exitCode == 0 ? textUpToNul(output) : QString());
    });
    connect(&clientProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus exitStatus) {
        stopBound(clientProcess);
        emit clientCallFinished(exitCode, exitStatus, textUpToNul(clientProcess.readAllStandardOutput()),
                                textUpToNul(clientProcess.readAllStandardError()));
    });
    for (QProcess *process : { &reverseProcess, &removeProcess }) {
        connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, [this, process] {
            stopBound(*process);
            emit setupCommandFinished();
        });
    }
    // The forwards run beside the check: nothing waits for them.
    for (QProcess *process : { &forwardProcess1, &forwardProcess2, &forwardProcess3 }) {
        connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                [this, process] { stopBound(*process); });
    }
    // A hung adb must not hold its command line, and with it the check cycle, for good. Each
    // end handler stops its run's bound before it tells anyone, so that a run started from a
    // receiver of that end keeps its own.
    for (QProcess *process : { &reverseProcess, &forwardProcess1, &forwardProcess2, &forwardProcess3,
                               &putBackProcess, &listProcess, &removeProcess, &devicesProcess, &clientProcess,
                               &serverProcess }) {
        auto *bound = new QTimer(this);
        bound->setSingleShot(true);
        bound->setInterval(commandTimeout);
        connect(bound, &QTimer::timeout, process, &QProcess::kill);
        commandBounds.insert(process, bound);
    }
    connect(&trackProcess, &QProcess::readyReadStandardOutput, this, &ProcessHelper::readDeviceReports);
    connect(&trackProcess, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);

    for (QProcess *process : { static_cast<QProcess *>(&relayProcess), &reverseProcess, &forwardProcess1,
                               &forwardProcess2, &forwardProcess3, &putBackProcess, &listProcess, &removeProcess,
                               &devicesProcess, &trackProcess, &clientProcess, &serverProcess })
        prepare(*process);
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
    // QProcess has nothing left to complain about when it is destroyed.
    for (QProcess *process : std::as_const(runs)) {
        process->disconnect(this);
        process->kill();
        process->waitForFinished(killTimeout);
    }
    for (QProcess *process : { &serverProcess, &clientProcess, &trackProcess, &devicesProcess, &removeProcess,
                               &listProcess, &putBackProcess, &forwardProcess3, &forwardProcess2, &forwardProcess1,
                               &reverseProcess,
                               static_cast<QProcess *>(&relayProcess) }) {
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(killTimeout);
        }
    }
}

bool ProcessHelper::startRelay()
{
    relayOutput.clear();
    // Waiting for the start (not the end) lets a relay that started count as running
    // right away on every platform, before the event loop has run again.
    if (!mayStart(relayProcess, gnirehtetPath, true) || !relayProcess.startTied(gnirehtetPath, { "relay" }))
        return false;
    emit relayStarted();
    return true;
}

bool ProcessHelper::setupReverse()
{
    return runAdbCommand(reverseProcess, { "reverse", "localabstract:gnirehtet", "tcp:31416" });
}

bool ProcessHelper::forwardPort1()
{
    return runForward(forwardProcess1, forwardedPorts[0]);
}

bool ProcessHelper::forwardPort2()
{
    return runForward(forwardProcess2, forwardedPorts[1]);
}

bool ProcessHelper::forwardPort3()
{
    return runForward(forwardProcess3, forwardedPorts[2]);
}

bool ProcessHelper::putBackForward(quint16 port)
{
    // The setup pass's own run of that forward, still going, sets it.
    const QProcess *setting[] = { &forwardProcess1, &forwardProcess2, &forwardProcess3 };
    for (int i = 0; i < int(std::size(forwardedPorts)); ++i) {
        if (forwardedPorts[i] == port && setting[i]->state() != QProcess::NotRunning)
            return false;
    }
    if (!runForward(putBackProcess, port))
        return false;
    putBackPort = port;
    return true;
}

bool ProcessHelper::startServer()
{
    return runAdbCommand(serverProcess, { "start-server" });
}

bool ProcessHelper::listReverse()
{
    if (listProcess.state() != QProcess::NotRunning)
        return false;
    listErrorText.clear();
    return runAdbCommand(listProcess, { "reverse", "--list" });
}

bool ProcessHelper::removeReverse()
{
    return runAdbCommand(removeProcess, ruleRemoval());
}

bool ProcessHelper::listDevices()
{
    return runAdbCommand(devicesProcess, { "devices" });
}

bool ProcessHelper::runOnTerminal(const QStringList &command)
{
    return runAdbCommand(clientProcess, QStringList { "shell" } + command);
}

bool ProcessHelper::trackDevices()
{
    // A tracker that ends at once (its server fails to start) is not restarted in a loop.
    if (trackProcess.state() != QProcess::NotRunning || (trackStarted.isValid() && trackStarted.elapsed() < 1000))
        return false;
    trackStarted.start();
    trackOutput.clear();
    return startCommand(trackProcess, adbPath, { "track-devices" }) && trackProcess.waitForStarted();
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

QString ProcessHelper::removeReverseBeforeExit(int timeout)
{
    // Nothing is left to hear of its end: the bound is the wait itself. A rule being set
    // or taken away right now gives way to this last removal.
    for (QProcess *process : { &reverseProcess, &removeProcess }) {
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(killTimeout);
        }
    }
    if (!runAdbCommand(removeProcess, ruleRemoval()))
        return QStringLiteral("adb не запускается");
    stopBound(removeProcess);
    if (!removeProcess.waitForFinished(timeout)) {
        removeProcess.kill();
        removeProcess.waitForFinished(killTimeout);
        return QStringLiteral("adb не ответил за %1 мс").arg(timeout);
    }
    if (removeProcess.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("adb аварийно завершился");
    if (removeProcess.exitCode() != 0) {
        const QString error = textUpToNul(removeProcess.readAllStandardError()).simplified();
        return QStringLiteral("adb завершился с кодом %1").arg(removeProcess.exitCode())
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

bool ProcessHelper::run(const QString &purpose, const QString &program, bool deployed, const QStringList &arguments,
                        int boundMs, std::function<void(const RunResult &)> done)
{
    if (runs.contains(purpose) || program.isEmpty() || !runFault(program, deployed).isEmpty())
        return false;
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
        done(*result);
    };
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [result, end](int exitCode, QProcess::ExitStatus exitStatus) {
        result->started = true;
        result->exitCode = exitCode;
        result->exitStatus = exitStatus;
        end();
    });
    // Told after this call returns, as every other end is.
    connect(process, &QProcess::errorOccurred, this, [end](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            end();
    }, Qt::QueuedConnection);
    process->start(program, arguments, QIODevice::ReadOnly);
    bound->start(boundMs);
    return true;
}

bool ProcessHelper::ruleWasSet() const
{
    return reverseProcess.state() == QProcess::NotRunning && reverseProcess.exitStatus() == QProcess::NormalExit
        && reverseProcess.exitCode() == 0;
}

bool ProcessHelper::isRelayRunning() const
{
    return relayProcess.state() == QProcess::Running;
}

bool ProcessHelper::startCommand(QProcess &process, const QString &program, const QStringList &arguments)
{
    if (!mayStart(process, program, program == ourAdbPath))
        return false;
    process.start(program, arguments, QIODevice::ReadWrite);
    return true;
}

bool ProcessHelper::runAdbCommand(QProcess &process, const QStringList &arguments)
{
    const QStringList target = deviceSerial.isEmpty() ? QStringList() : QStringList { "-s", deviceSerial };
    if (!startCommand(process, adbPath, target + arguments))
        return false;
    // On POSIX an exec failure is only known once the event loop has run; this waits
    // for the exec alone, so that a tool that cannot start is told apart at once.
    if (!process.waitForStarted())
        return false;
    commandBounds.value(&process)->start();
    return true;
}

bool ProcessHelper::runForward(QProcess &process, quint16 port)
{
    const QString spec = QStringLiteral("tcp:%1").arg(port);
    return runAdbCommand(process, { "forward", spec, spec });
}

void ProcessHelper::readCommandOutput()
{
    QProcess *process = qobject_cast<QProcess *>(sender());
    if (!process)
        return;
    emit commandOutput(textUpToNul(process->readAllStandardOutput()));
}

void ProcessHelper::readCommandError()
{
    QProcess *process = qobject_cast<QProcess *>(sender());
    if (!process)
        return;
    const QString text = textUpToNul(process->readAllStandardError());
    if (process == &listProcess)
        listErrorText += text;
    emit commandError(text);
}

void ProcessHelper::commandFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    QProcess *process = qobject_cast<QProcess *>(sender());
    if (!process)
        return;
    stopBound(*process);
    emit commandExitCode(exitCode, exitStatus);
}

void ProcessHelper::stopBound(const QProcess &process)
{
    if (QTimer *bound = commandBounds.value(&process))
        bound->stop();
}

#include "processhelper.h"

#include <QByteArray>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <QFile>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const int commandTimeout = 30000;
// A killed child is reaped at once; the bound only guards against a kernel that never lets go.
const int killTimeout = 5000;

// The temporary directory of a POSIX machine is shared by all users, so a tool file
// that someone else planted or could have rewritten must never run.
bool isTrustedProgram(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
            && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
#else
    Q_UNUSED(path);
    return true;
#endif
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
    , adbPath(QStandardPaths::writableLocation(QStandardPaths::TempLocation) + "/adb.exe")
    , gnirehtetPath(QStandardPaths::writableLocation(QStandardPaths::TempLocation) + "/gnirehtet.exe")
{
    // Nobody reads the relay's log; left in a pipe it would grow for as long as the relay runs.
    relayProcess.setStandardOutputFile(QProcess::nullDevice());

    connect(&relayProcess, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&reverseProcess, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&forwardProcess1, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&forwardProcess2, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&forwardProcess3, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&listProcess, &QProcess::readyReadStandardOutput, this, &ProcessHelper::readCommandOutput);
    connect(&listProcess, &QProcess::readyReadStandardError, this, &ProcessHelper::readCommandError);
    connect(&listProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
            this, &ProcessHelper::commandFinished);
}

ProcessHelper::~ProcessHelper()
{
    // End the children here, relay included, so that none outlives the tool and
    // QProcess has nothing left to complain about when it is destroyed.
    for (QProcess *process : { &listProcess, &forwardProcess3, &forwardProcess2,
                               &forwardProcess1, &reverseProcess, &relayProcess }) {
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(killTimeout);
        }
    }
}

void ProcessHelper::startRelay()
{
    // Waiting for the start (not the end) lets a relay that started count as running
    // right away on every platform, before the event loop has run again.
    if (startCommand(relayProcess, gnirehtetPath, { "relay" }))
        relayProcess.waitForStarted();
}

void ProcessHelper::setupReverse()
{
    runAdbCommand(reverseProcess, { "reverse", "localabstract:gnirehtet", "tcp:31416" });
}

void ProcessHelper::forwardPort1()
{
    runAdbCommand(forwardProcess1, { "forward", "tcp:54345", "tcp:54345" });
}

void ProcessHelper::forwardPort2()
{
    runAdbCommand(forwardProcess2, { "forward", "tcp:54346", "tcp:54346" });
}

void ProcessHelper::forwardPort3()
{
    runAdbCommand(forwardProcess3, { "forward", "tcp:54347", "tcp:54347" });
}

void ProcessHelper::listReverse()
{
    runAdbCommand(listProcess, { "reverse", "--list" });
}

bool ProcessHelper::isRelayRunning() const
{
    return relayProcess.state() == QProcess::Running;
}

bool ProcessHelper::startCommand(QProcess &process, const QString &program, const QStringList &arguments)
{
    if (process.state() != QProcess::NotRunning || !isTrustedProgram(program))
        return false;
    process.start(program, arguments, QIODevice::ReadWrite);
    return true;
}

void ProcessHelper::runAdbCommand(QProcess &process, const QStringList &arguments)
{
    if (!startCommand(process, adbPath, arguments))
        return;
    // A hung adb must not hold its command line, and with it the check cycle, for good.
    if (!process.waitForFinished(commandTimeout) && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(killTimeout);
    }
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
    emit commandError(textUpToNul(process->readAllStandardError()));
}

void ProcessHelper::commandFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (!qobject_cast<QProcess *>(sender()))
        return;
    emit commandExitCode(exitCode, exitStatus);
}

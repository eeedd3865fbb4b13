/*
 * Gives a test its own system bus: starts dbus-daemon on a socket in a temporary folder and points
 * DBUS_SYSTEM_BUS_ADDRESS at it, until the destructor puts the old value back. On that bus it runs
 * the NetworkManager program as a child, driven by one command line and one answer line at a time.
 * A failed setup is kept in error, and startNetworkManager then refuses to run. Build it before
 * the process first uses the system bus, as Qt keeps that connection once it is opened.
 */
#include "privatesystembus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

namespace {

// Anyone on it may own any name and talk to anyone: it is the test's alone.
const char *const busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// The limit for the daemon's start and also for each answer from the NetworkManager program.
const int startTimeoutMs = 10000;

} // namespace

// Whether the variable was set is kept apart from its value, since qgetenv returns an empty array
// both for an unset variable and for an empty one.
PrivateSystemBus::PrivateSystemBus(const QString &networkManager)
    : networkManagerProgram(networkManager)
    , previousAddress(qgetenv("DBUS_SYSTEM_BUS_ADDRESS"))
    , hadPreviousAddress(qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS"))
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) {
        error = QStringLiteral("dbus-daemon is not installed (Debian: dbus-daemon)");
        return;
    }
    if (!folder.isValid()) {
        error = QStringLiteral("no temporary folder for the bus");
        return;
    }
    QFile config(folder.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1").arg(config.fileName());
        return;
    }
    config.write(QString::fromLatin1(busConfig).arg(folder.filePath(QStringLiteral("bus"))).toUtf8());
    // Closing writes out what QFile still buffers; the daemon reads the file as soon as it starts.
    config.close();
    daemon.setProgram(program);
    // Without --nofork the daemon could leave this process, and killing it through QProcess would
    // miss it. The printed address doubles as the sign that it is listening.
    daemon.setArguments({ QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                          QStringLiteral("--print-address") });
    // Errors go to the test's own error output, which leaves only the address to be read here.
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon.start();
    QElapsedTimer started;
    started.start();
    // Waits in steps of 100 ms for a whole line, and stops early if the daemon ends. With no
    // output the address stays empty and the start counts as failed.
    while (daemon.state() != QProcess::NotRunning && !daemon.canReadLine() && started.elapsed() < startTimeoutMs)
        daemon.waitForReadyRead(100);
    busAddress = QString::fromUtf8(daemon.readLine().trimmed());
    if (busAddress.isEmpty()) {
        error = QStringLiteral("dbus-daemon did not start");
        daemon.kill();
        daemon.waitForFinished();
        return;
    }
    // Set only on success, so a failed setup leaves the environment alone. Children started from
    // now on inherit it.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.toUtf8());
}

// Stops NetworkManager while its bus still runs, then the daemon, and restores the environment
// last.
PrivateSystemBus::~PrivateSystemBus()
{
    stopNetworkManager();
    if (daemon.state() != QProcess::NotRunning) {
        daemon.kill();
        daemon.waitForFinished();
    }
    if (hadPreviousAddress)
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress);
    else
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Replaces a running instance. True means that "ready" was read, so the name is owned by then.
bool PrivateSystemBus::startNetworkManager(uint connectivity, const QStringList &nameservers)
{
    if (!error.isEmpty())
        return false;
    stopNetworkManager();
    networkManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments { QString::number(connectivity) };
    if (!nameservers.isEmpty())
        arguments << nameservers.join(QLatin1Char(','));
    networkManager.start(networkManagerProgram, arguments);
    return readLine(networkManager, "ready");
}

// Returns once the change has been announced: 3 is written as "3" and has to come back as "set 3".
bool PrivateSystemBus::setConnectivity(uint connectivity)
{
    if (networkManager.state() != QProcess::Running)
        return false;
    networkManager.write(QByteArray::number(connectivity) + '\n');
    return readLine(networkManager, "set " + QByteArray::number(connectivity));
}

bool PrivateSystemBus::setNameservers(const QStringList &nameservers)
{
    if (networkManager.state() != QProcess::Running)
        return false;
    const QByteArray line = "dns " + nameservers.join(QLatin1Char(',')).toLatin1();
    networkManager.write(line + '\n');
    return readLine(networkManager, line);
}

// Leaves the bus as NetworkManager's end does: its name goes with it.
void PrivateSystemBus::stopNetworkManager()
{
    if (networkManager.state() == QProcess::NotRunning)
        return;
    // The program ends itself at the end of its input; killing is for one that has not done so
    // within five seconds.
    networkManager.closeWriteChannel();
    if (!networkManager.waitForFinished(5000)) {
        networkManager.kill();
        networkManager.waitForFinished();
    }
}

// Takes exactly one line, so each command must have its answer read before the next is sent. A
// timeout, an ended process or a different line gives false.
bool PrivateSystemBus::readLine(QProcess &process, const QByteArray &expected)
{
    QElapsedTimer started;
    started.start();
    while (process.state() != QProcess::NotRunning && !process.canReadLine() && started.elapsed() < startTimeoutMs)
        process.waitForReadyRead(100);
    return process.readLine().trimmed() == expected;
}

/*
 * Runs the built program as a child process with a folder of its own, and checks the tunnel it
 * sets up from outside. The constructor only prepares folders and environment; start() launches,
 * and stop() ends the program and then the relays that relayPids() found while it still ran.
 * tunnelFault() stands apart from the class: it works on an emulated device alone and returns at
 * the first step that fails.
 */
#include "productprocess.h"

#include "adbharness.h"
#include "emulateddevice.h"
#include "procinfo.h"
#include "terminalclient.h"
#include "tunneldatagram.h"

#include <QDir>

#include <csignal>

ProductProcess::ProductProcess(const QString &executable, const QString &tempDir, quint16 adbServerPort)
    : tempDir(tempDir)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", tempDir);
    environment.insert("ANDROID_ADB_SERVER_PORT", QString::number(adbServerPort));
    // adb's server keeps its key under HOME; Qt wants a private runtime directory.
    environment.insert("HOME", tempDir + "/home");
    // An inherited XDG_DATA_HOME would take precedence over HOME, and the log would not land where
    // logFolder() looks.
    environment.remove("XDG_DATA_HOME");
    environment.insert("XDG_RUNTIME_DIR", tempDir + "/runtime");
    // The tests run offscreen; the program gets the X server the test runs under.
    environment.remove("QT_QPA_PLATFORM");
    QDir(tempDir).mkpath("home");
    QDir(tempDir).mkpath("runtime");
    // mkpath() leaves the mode to the umask, so the owner-only mode is set after it.
    QFile::setPermissions(tempDir + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                | QFileDevice::ExeOwner);
    process.setProcessEnvironment(environment);
    process.setProgram(executable);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
}

ProductProcess::~ProductProcess()
{
    stop();
}

bool ProductProcess::start(const QStringList &arguments)
{
    process.setArguments(arguments);
    process.start();
    // True means only that the process launched; its window and tools may not be ready yet.
    return process.waitForStarted(10000);
}

QString ProductProcess::logFolder() const
{
    return tempDir + "/home/.local/share/TernilInternet";
}

QList<qint64> ProductProcess::relayPids() const
{
    if (!isRunning())
        return {};
    // The comparison is with the target of /proc/PID/exe, a resolved path, so a tempDir reached
    // through a symbolic link matches nothing.
    return procinfo::childrenRunning(pid(), tempDir + "/gnirehtet.exe");
}

void ProductProcess::stop()
{
    if (!isRunning())
        return;
    // Noted first: a relay whose parent is gone is no longer found as its child.
    const QList<qint64> relays = relayPids();
    ::kill(pid_t(pid()), SIGTERM);
    if (!process.waitForFinished(10000)) {
        ::kill(pid_t(pid()), SIGKILL);
        process.waitForFinished(10000);
    }
    for (qint64 relay : relays) {
        // The relay may have ended with the program and its pid may belong to another process by
        // now, so the executable is checked again before the kill.
        if (procinfo::executableOf(relay) == tempDir + "/gnirehtet.exe")
            ::kill(pid_t(relay), SIGKILL);
    }
}

QString tunnelFault(EmulatedDevice &device, int timeoutMs)
{
    const QString remote = device.reverseRemote("localabstract:gnirehtet");
    if (remote != "tcp:31416")
        return QString("reverse rule for localabstract:gnirehtet: \"%1\"").arg(remote);

#if RELAY_ROUTES
    TerminalClient *client = device.findChild<TerminalClient *>();
    if (!client)
        return "no terminal client on the device";
    UdpEcho echo;
    // Near the app's largest packet (its VPN's MTU is 16384 bytes), so that a packet may
    // reach the client in pieces.
    const QByteArray toPc = "terminal to the PC's 127.0.0.1 " + QByteArray(16000, 'u');
    // The payload is 31 + 16000 = 16031 bytes; with 28 bytes of plain IPv4 and UDP headers it
    // makes 16059, just within the MTU.
    const QByteArray fromPc = datagramRoundTrip(*client, echo.port(), toPc, timeoutMs);
    if (fromPc != toPc)
        return QString("a datagram to 10.0.2.2:%1 through the relay came back with %2 of %3 bytes "
                       "(the PC's echo got %4 datagrams; the client %5, relay's id %6)")
            .arg(echo.port()).arg(fromPc.size()).arg(toPc.size()).arg(echo.datagramsEchoed())
            .arg(client->isConnected() ? "connected" : "not connected").arg(client->clientId());
#else
    // The stand-in relay only echoes what a stream of its own sends.
    const QByteArray toRelay = "device to relay " + QByteArray(50000, 'r');
    const QByteArray fromRelay = reverseRoundTrip(device, "localabstract:gnirehtet", toRelay, timeoutMs);
    if (fromRelay != toRelay)
        return QString("relay echoed %1 of %2 bytes").arg(fromRelay.size()).arg(toRelay.size());
#endif

    device.clearReceived();
    for (quint16 port : { 54345, 54346, 54347 }) {
        // char(port) keeps the low byte: 54345 is 0xD449, so its filler is 'I', and the next two
        // ports get 'J' and 'K'. Forwards that were swapped would show as a wrong payload.
        const QByteArray payload = "PC to device port " + QByteArray::number(port) + QByteArray(50000, char(port));
        const QByteArray answer = tcpRoundTrip(port, payload, timeoutMs);
        if (answer != payload)
            return QString("127.0.0.1:%1 echoed %2 of %3 bytes").arg(port).arg(answer.size()).arg(payload.size());
        // The echo alone does not prove which port of the device answered, so the bytes that
        // arrived there are compared too.
        if (device.receivedOn(port) != payload)
            return QString("the device's tcp:%1 did not get the bytes").arg(port);
    }
    return QString();
}

#ifndef PRODUCTPROCESS_H
#define PRODUCTPROCESS_H

#include <QList>
#include <QProcess>
#include <QString>

class EmulatedDevice;

// The built program run as a user runs it, watched from outside: its own TMPDIR
// (where it deploys its tools) and a private adb server port.
class ProductProcess
{
public:
    ProductProcess(const QString &executable, const QString &tempDir, quint16 adbServerPort);
    ~ProductProcess();

    bool start(const QStringList &arguments = {});
    qint64 pid() const { return process.processId(); }
    bool isRunning() const { return process.state() == QProcess::Running; }
    // Where the program writes its log: under its HOME, as ~/.local/share/TernilInternet.
    QString logFolder() const;
    // Its standard error from now on is kept for errorOutput() rather than passed on.
    void keepErrorOutput() { process.setProcessChannelMode(QProcess::ForwardedOutputChannel); }
    QByteArray errorOutput() { return process.readAllStandardError(); }
    // Its children that run the deployed relay.
    QList<qint64> relayPids() const;
    // Ends the program by its pid (SIGTERM, then SIGKILL), then any relay it left behind.
    void stop();

private:
    QProcess process;
    QString tempDir;
};

// What the product sets up, tried end to end: a datagram from the terminal's tunnel client
// (the device's TerminalClient) through the reverse rule and the relay to an echo on the
// PC's 127.0.0.1 and back (with the stand-in relay: bytes on a stream of their own, echoed),
// and the PC's ports 54345-54347 through the forwards to the device's echo. Returns what
// failed, or an empty string. Call it in the device's thread.
QString tunnelFault(EmulatedDevice &device, int timeoutMs = 10000);

#endif // PRODUCTPROCESS_H

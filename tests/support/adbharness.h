#ifndef ADBHARNESS_H
#define ADBHARNESS_H

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

class EmulatedDevice;

// Keeps the calling thread's event loop running until done() holds or the time is up,
// so that an EmulatedDevice living in this thread can answer meanwhile.
bool waitUntil(const std::function<bool()> &done, int timeoutMs);

// SHA-256 of a file's bytes in hex; empty when it cannot be read.
QByteArray fileHash(const QString &path);

// A loopback port that nobody listens on right now (never adb's default 5037).
quint16 freeLoopbackPort();
bool isLoopbackPortFree(quint16 port);

// Empty when the program's fixed ports 31416 and 54345-54347 are free, else a
// message that names the port another program holds.
QString productPortsTaken();

// Connects to 127.0.0.1:port, sends payload and collects up to payload.size()
// bytes of answer. Returns what came back (less on timeout or a closed connection).
QByteArray tcpRoundTrip(quint16 port, const QByteArray &payload, int timeoutMs = 10000);

// From the device's side: connects to its socket `local` through the reverse rule,
// sends payload and collects up to payload.size() bytes of answer. Call it in the
// device's thread.
QByteArray reverseRoundTrip(EmulatedDevice &device, const QString &local, const QByteArray &payload,
                            int timeoutMs = 10000);

// Debian's real adb client against a private server: every run sets
// ANDROID_ADB_SERVER_PORT, so adb's default server on port 5037 is never touched.
class RealAdb
{
public:
    struct Result
    {
        bool finished = false;
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };

    explicit RealAdb(quint16 serverPort, const QString &program = "/usr/bin/adb");

    quint16 serverPort() const { return port; }
    // Runs adb, and so the server it starts, with HOME=path and no ADB_VENDOR_KEYS:
    // the server then makes and offers a key pair of its own in path/.android
    // rather than the user's. Set it before the server starts; path is made if missing.
    void setHome(const QString &path);
    QProcessEnvironment environment() const;
    // Runs adb to its end while this thread's event loop keeps running.
    Result run(const QStringList &arguments, int timeoutMs = 30000) const;
    // The device's state as "adb devices" lists it ("device", "offline", ...), or
    // an empty string when it is not listed.
    QString stateOf(const QString &serial) const;
    // Ends the server on this port, waiting (5 s at most) until its process has gone.
    void killServer() const;
    // The process id of the server on this port ("adb -L tcp:PORT fork-server ..."), or 0.
    qint64 serverPid() const;
    // Whether that server takes connections yet: its process comes before its listener, and a
    // client that finds none starts a server of its own, which then fails on the port.
    bool isServing() const;
    // Whether adb lists the program's three forwards, each PC port to the same on the device.
    bool listsOurForwards() const;

private:
    quint16 port;
    QString program;
    QString home;
};

#endif // ADBHARNESS_H

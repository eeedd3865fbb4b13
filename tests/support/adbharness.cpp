/*
 * Drives a real adb client and its server from a test, and supplies the port probes, bounded waits
 * and byte round trips that go with it. A RealAdb holds settings, not a process: run() starts a
 * fresh client with environment() each time, while the lasting state sits in the server, which
 * serverPid() finds through /proc by its port. Waits that need the event loop go through
 * waitUntil(), so sockets and an EmulatedDevice in the calling thread make progress meanwhile.
 * stateOf(), killServer() and listsOurForwards() are built on run() and share its default time
 * limit.
 */
#include "adbharness.h"

#include "emulateddevice.h"
#include "procinfo.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// adb's server outlives the adb that started it, and a test that dies leaves it
// behind: it must not keep the test's descriptors open, least of all the lock
// file that keeps tests' ports apart.
class AdbProcess : public QProcess
{
protected:
    void setupChildProcess() override
    {
        // Runs in the child between fork and exec. Descriptors are marked rather than closed,
        // because QProcess still needs its own pipe to report a failed exec. If close_range fails,
        // the loop marks 3 to 1023 one by one; fcntl on an unused number merely fails.
        if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 1024; ++fd)
                fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
};

} // namespace

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (timer.hasExpired(timeoutMs))
            return false;
        QTest::qWait(10);
    }
    return true;
}

QByteArray fileHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    // An empty file still gives 64 hex digits, so it differs from an unreadable one.
    return hash.result().toHex();
}

quint16 freeLoopbackPort()
{
    for (;;) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return 0;
        // The probe closes on return, so the port is free but not reserved: use it soon. 0 means
        // listening failed.
        if (probe.serverPort() != 5037)
            return probe.serverPort();
    }
}

bool isLoopbackPortFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

QString productPortsTaken()
{
    for (quint16 port : { 31416, 54345, 54346, 54347 }) {
        if (!isLoopbackPortFree(port))
            return QString("127.0.0.1:%1 is taken by another program; this test needs the program's "
                           "fixed ports 31416 and 54345-54347 to itself").arg(port);
    }
    return QString();
}

QByteArray tcpRoundTrip(quint16 port, const QByteArray &payload, int timeoutMs)
{
    // A forward may still be on its way: a refused connection is tried again within the bound.
    QTcpSocket socket;
    if (!waitUntil([&] {
            // A refused attempt returns the socket to UnconnectedState, and the next poll starts
            // another.
            if (socket.state() == QAbstractSocket::UnconnectedState)
                socket.connectToHost(QHostAddress::LocalHost, port);
            return socket.state() == QAbstractSocket::ConnectedState;
        }, timeoutMs))
        return QByteArray();

    socket.write(payload);
    QByteArray answer;
    waitUntil([&] {
        answer += socket.readAll();
        return answer.size() >= payload.size() || socket.state() != QAbstractSocket::ConnectedState;
    }, timeoutMs);
    answer += socket.readAll();
    // Surplus bytes are cut: 8 bytes back for a payload of 5 yield the first 5.
    return answer.left(payload.size());
}

QByteArray reverseRoundTrip(EmulatedDevice &device, const QString &local, const QByteArray &payload,
                            int timeoutMs)
{
    QPointer<ReverseConnection> connection = device.openReverse(local);
    if (!connection)
        return QByteArray();
    connection->write(payload);
    QByteArray answer;
    waitUntil([&] {
        // The device owns the connection and may delete it while events run; the QPointer then
        // turns null and the wait ends with what was collected.
        if (!connection)
            return true;
        answer += connection->readAll();
        return answer.size() >= payload.size() || connection->state() == ReverseConnection::Closed;
    }, timeoutMs);
    if (connection) {
        answer += connection->readAll();
        delete connection;
    }
    return answer.left(payload.size());
}

RealAdb::RealAdb(quint16 serverPort, const QString &program)
    : port(serverPort)
    , program(program)
{
}

void RealAdb::setHome(const QString &path)
{
    // adb makes .android in HOME but not HOME itself.
    QDir().mkpath(path);
    home = path;
}

QProcessEnvironment RealAdb::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ANDROID_ADB_SERVER_PORT", QString::number(port));
    if (!home.isEmpty()) {
        environment.insert("HOME", home);
        environment.remove("ADB_VENDOR_KEYS");
    }
    return environment;
}

RealAdb::Result RealAdb::run(const QStringList &arguments, int timeoutMs) const
{
    Result result;
    AdbProcess process;
    process.setProcessEnvironment(environment());
    process.start(program, arguments);
    // waitForFinished() here would block the loop an EmulatedDevice in this thread answers from. A
    // program that fails to start also counts as finished, with exit code -1.
    result.finished = waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    const bool ran = process.error() != QProcess::FailedToStart && process.exitStatus() == QProcess::NormalExit;
    result.exitCode = ran ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QString RealAdb::stateOf(const QString &serial) const
{
    const Result result = run({ "devices" });
    for (const QByteArray &line : result.out.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split('\t');
        if (fields.size() == 2 && QString::fromUtf8(fields[0]) == serial)
            return QString::fromUtf8(fields[1]);
    }
    return QString();
}

void RealAdb::killServer() const
{
    // kill-server may return before the server has ended; its forwards' ports are free only then.
    const qint64 pid = serverPid();
    run({ "kill-server" });
    if (pid > 0)
        waitUntil([pid] { return procinfo::argumentsOf(pid).isEmpty(); }, 5000);
}

bool RealAdb::isServing() const
{
    // Checked first because another program holding the port would accept the connection too.
    if (serverPid() == 0)
        return false;
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(1000);
}

bool RealAdb::listsOurForwards() const
{
    const QByteArray listed = run({ "forward", "--list" }).out;
    for (const char *spec : { "tcp:54345", "tcp:54346", "tcp:54347" }) {
        // The line break ends the match, so "tcp:54345 tcp:543450" does not pass. The serial
        // before it is not compared.
        if (!listed.contains(QByteArray(spec) + ' ' + spec + '\n'))
            return false;
    }
    return true;
}

qint64 RealAdb::serverPid() const
{
    const QString listenSpec = QString("tcp:%1").arg(port);
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const QStringList arguments = procinfo::argumentsOf(entry.toLongLong());
        // Whole arguments are compared, so port 5555 does not match "tcp:55550".
        if (arguments.contains("fork-server") && arguments.contains(listenSpec))
            return entry.toLongLong();
    }
    return 0;
}

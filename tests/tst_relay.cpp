// The real gnirehtet relay (the one the tests bundle), held to what the program relies on:
// where it listens, how it fails on a taken port, and the client lines that the program reads
// (process/relayoutput) to know whether the terminal is in the tunnel. Run on a free port of
// its own (-p): the behaviour is the same as on 31416.

#include "adbharness.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include <csignal>

class TestRelay : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void listensOnLoopbackOnly();
    void takenPortEndsItAtOnce();
    void logsEachClientOnceEachWay();

private:
    bool startRelay();
    bool canConnect(const QString &address) const;
    QStringList clientLines();

    QProcess relay;
    quint16 port = 0;
    QByteArray output;
};

void TestRelay::init()
{
    port = freeLoopbackPort();
    output.clear();
    relay.setProgram(QStringLiteral(RELAY_PATH));
    relay.setArguments({ "relay", "-p", QString::number(port) });
}

void TestRelay::cleanup()
{
    if (relay.state() != QProcess::NotRunning) {
        relay.kill();
        relay.waitForFinished(5000);
    }
}

bool TestRelay::startRelay()
{
    relay.start();
    return relay.waitForStarted(5000) && waitUntil([this] { return canConnect("127.0.0.1"); }, 10000);
}

bool TestRelay::canConnect(const QString &address) const
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    return socket.waitForConnected(1000);
}

// Its "Client #N connected" / "disconnected" lines so far, without their time stamps.
QStringList TestRelay::clientLines()
{
    output += relay.readAllStandardOutput();
    QStringList lines;
    for (const QByteArray &line : output.split('\n')) {
        const int at = line.indexOf("Client #");
        if (at >= 0)
            lines << QString::fromUtf8(line.mid(at));
    }
    return lines;
}

// The rule on the terminal is the only way in: nothing else on the network may reach it.
void TestRelay::listensOnLoopbackOnly()
{
    QVERIFY(startRelay());
    // Bound to 0.0.0.0 it would take this one too.
    QVERIFY(!canConnect("127.0.0.2"));
    QVERIFY(canConnect("127.0.0.1"));
}

// RelayLauncher tells a taken port from a relay that will not run by this exit.
void TestRelay::takenPortEndsItAtOnce()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, port));
    relay.start();
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 3);
    const QByteArray error = relay.readAllStandardError();
    QVERIFY2(error.contains("Address already in use"), error.constData());
    QVERIFY(clientLines().isEmpty());
}

// One line each way per terminal, numbered as the id that the relay sends it first; a
// terminal whose process is killed counts as gone.
void TestRelay::logsEachClientOnceEachWay()
{
    QVERIFY(startRelay());
    // startRelay's probe came and went as client #0.
    QTRY_COMPARE_WITH_TIMEOUT(clientLines().size(), 2, 5000);

    QTcpSocket first;
    first.connectToHost("127.0.0.1", port);
    QVERIFY(first.waitForConnected(5000));
    QVERIFY(waitUntil([&] { return first.bytesAvailable() >= 4; }, 5000));
    const QByteArray id = first.read(4);
    QCOMPARE(qFromBigEndian<quint32>(id.constData()), quint32(1));

    // Another terminal's client, held by a process of its own.
    QProcess second;
    second.start("bash", { "-c", QString("exec 3<>/dev/tcp/127.0.0.1/%1 && exec sleep 600").arg(port) });
    QVERIFY(second.waitForStarted(5000));
    QTRY_COMPARE_WITH_TIMEOUT(clientLines().size(), 4, 5000);
    ::kill(pid_t(second.processId()), SIGKILL);
    QVERIFY(second.waitForFinished(5000));
    QTRY_COMPARE_WITH_TIMEOUT(clientLines().size(), 5, 5000);

    first.close();
    QTRY_COMPARE_WITH_TIMEOUT(clientLines().size(), 6, 5000);
    // Nothing more comes.
    QTest::qWait(300);
    QCOMPARE(clientLines(), QStringList({ "Client #0 connected", "Client #0 disconnected",
                                          "Client #1 connected", "Client #2 connected",
                                          "Client #2 disconnected", "Client #1 disconnected" }));
}

QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"

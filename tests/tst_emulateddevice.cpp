// The emulated device against Debian's real adb client and server: whatever the
// end-to-end tests learn through it holds only if real adb takes it for a device.
// Also pins down adb's behaviours that the product depends on.

#include "adbharness.h"
#include "emulateddevice.h"
#include "testsupport.h"

#include <QHostAddress>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

// A host-side service that answers every byte it gets, prefixed once with "echo:".
class HostEcho : public QObject
{
public:
    HostEcho()
    {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                socket->write("echo:");
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }

    QTcpServer server;
};

// A server of the test's own, for a list of devices of its own; stopped at the end.
class OwnAdb : public RealAdb
{
public:
    explicit OwnAdb(const QString &home)
        : RealAdb(freeLoopbackPort())
    {
        setHome(home);
        // Started now, so that no device picks the port meanwhile.
        run({ "start-server" });
    }
    ~OwnAdb() { killServer(); }
};

const QByteArray kUnauthorized = "error: device unauthorized.\n"
                                 "This adb server's $ADB_VENDOR_KEYS is not set\n"
                                 "Try 'adb kill-server' if that seems wrong.\n"
                                 "Otherwise check for a confirmation dialog on your device.\n";

} // namespace

class TestEmulatedDevice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void adbListsTheDevice();
    void reverseService_data();
    void reverseService();
    void forwardCarriesBytesToTheDeviceEcho();
    void reverseConnectionReachesTheHost();
    void reverseConnectionFailsCleanly();
    void unpluggedDeviceFailsAdbCommands();
    void replugging_data();
    void replugging();
    void hungDeviceStaysListedAndAnswersNothing();
    void unauthorizedUntilTheUserAllows();
    void ghostEntryBesideAGoodDevice();

private:
    QString home() const { return temp.filePath("home"); }
    QString connectDevice();
    QStringList listedRules();

    TempLocation temp;
    EmulatedDevice device;
    RealAdb adb { freeLoopbackPort() };
};

void TestEmulatedDevice::initTestCase()
{
    QVERIFY(adb.serverPort() != 0 && adb.serverPort() != 5037);
    adb.setHome(home());
    QVERIFY(device.plugIn());
    QCOMPARE(connectDevice(), QString());
}

void TestEmulatedDevice::cleanupTestCase()
{
    adb.killServer();
}

void TestEmulatedDevice::init()
{
    device.removeAllReverseRules();
    device.clearReceived();
}

// Returns what went wrong, or an empty string.
QString TestEmulatedDevice::connectDevice()
{
    const RealAdb::Result connected = adb.run({ "connect", device.serial() });
    if (connected.exitCode != 0 || !connected.out.contains("connected to " + device.serial().toUtf8()))
        return "adb connect: " + QString::fromUtf8(connected.out + connected.err);
    if (!waitUntil([this] { return device.isHostConnected(); }, 10000))
        return "adb did not connect to the device";
    return QString();
}

// The rules as "adb reverse --list" prints them, one "LOCAL REMOTE" per rule.
QStringList TestEmulatedDevice::listedRules()
{
    const RealAdb::Result list = adb.run({ "reverse", "--list" });
    if (list.exitCode != 0) {
        qWarning() << "adb reverse --list:" << list.exitCode << list.err;
        return { "<failed>" };
    }
    // adb prints the device's list and a line break of its own.
    if (!list.out.endsWith("\n"))
        return { "<unterminated: " + QString::fromUtf8(list.out) + ">" };
    QStringList rules;
    for (const QString &line : QString::fromUtf8(list.out.chopped(1)).split('\n', Qt::SkipEmptyParts)) {
        if (!line.startsWith("(reverse) "))
            return { "<unexpected: " + line + ">" };
        rules << line.mid(int(qstrlen("(reverse) ")));
    }
    return rules;
}

void TestEmulatedDevice::adbListsTheDevice()
{
    QCOMPARE(adb.stateOf(device.serial()), QString("device"));
    // Nothing is offered that the device would then fail to speak.
    const RealAdb::Result features = adb.run({ "-s", device.serial(), "features" });
    QCOMPARE(features.exitCode, 0);
    QCOMPARE(features.out.trimmed(), QByteArray());
}

void TestEmulatedDevice::reverseService_data()
{
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<int>("lastExitCode");
    QTest::addColumn<QString>("lastError");
    QTest::addColumn<QStringList>("rules");

    QTest::newRow("set")
            << QStringList { "reverse localabstract:gnirehtet tcp:31416" } << 0 << QString()
            << QStringList { "localabstract:gnirehtet tcp:31416" };
    QTest::newRow("list keeps the order of setting")
            << QStringList { "reverse tcp:5000 tcp:6000", "reverse localabstract:gnirehtet tcp:31416" }
            << 0 << QString()
            << QStringList { "tcp:5000 tcp:6000", "localabstract:gnirehtet tcp:31416" };
    QTest::newRow("setting again rebinds in place")
            << QStringList { "reverse localabstract:gnirehtet tcp:1", "reverse tcp:5000 tcp:6000",
                             "reverse localabstract:gnirehtet tcp:31416" }
            << 0 << QString()
            << QStringList { "localabstract:gnirehtet tcp:31416", "tcp:5000 tcp:6000" };
    QTest::newRow("no-rebind sets a new rule")
            << QStringList { "reverse --no-rebind localabstract:gnirehtet tcp:31416" } << 0 << QString()
            << QStringList { "localabstract:gnirehtet tcp:31416" };
    QTest::newRow("no-rebind refuses an existing one")
            << QStringList { "reverse localabstract:gnirehtet tcp:31416",
                             "reverse --no-rebind localabstract:gnirehtet tcp:1" }
            << 1 << QString("cannot rebind existing socket")
            << QStringList { "localabstract:gnirehtet tcp:31416" };
    QTest::newRow("remove one")
            << QStringList { "reverse localabstract:gnirehtet tcp:31416", "reverse tcp:5000 tcp:6000",
                             "reverse --remove localabstract:gnirehtet" }
            << 0 << QString() << QStringList { "tcp:5000 tcp:6000" };
    QTest::newRow("remove an unknown one")
            << QStringList { "reverse tcp:5000 tcp:6000", "reverse --remove localabstract:gnirehtet" }
            << 1 << QString("listener 'localabstract:gnirehtet' not found")
            << QStringList { "tcp:5000 tcp:6000" };
    QTest::newRow("remove all")
            << QStringList { "reverse localabstract:gnirehtet tcp:31416", "reverse tcp:5000 tcp:6000",
                             "reverse --remove-all" }
            << 0 << QString() << QStringList {};
}

void TestEmulatedDevice::reverseService()
{
    QFETCH(QStringList, commands);
    QFETCH(int, lastExitCode);
    QFETCH(QString, lastError);
    QFETCH(QStringList, rules);

    RealAdb::Result result;
    for (const QString &command : commands)
        result = adb.run(command.split(' '));
    QCOMPARE(result.exitCode, lastExitCode);
    QVERIFY2(result.err.contains(lastError.toUtf8()), result.err);
    // A device answers the setting commands with its status only: adb prints nothing.
    QCOMPARE(result.out, QByteArray());

    QCOMPARE(listedRules(), rules);
    QStringList held;
    for (const auto &rule : device.reverseRules())
        held << rule.first + ' ' + rule.second;
    QCOMPARE(held, rules);
}

void TestEmulatedDevice::forwardCarriesBytesToTheDeviceEcho()
{
    const quint16 port = freeLoopbackPort();
    const QString spec = QString("tcp:%1").arg(port);
    const RealAdb::Result forward = adb.run({ "forward", spec, spec });
    QCOMPARE(forward.exitCode, 0);

    // Larger than one message, so that the echo must wait for the host's OKAYs.
    const QByteArray payload = pattern(600 * 1024);
    QCOMPARE(tcpRoundTrip(port, payload), payload);
    QCOMPARE(device.receivedOn(port), payload);
    // A second connection reaches the same echo.
    QCOMPARE(tcpRoundTrip(port, "again"), QByteArray("again"));
    QCOMPARE(device.receivedOn(port), payload + "again");

    QCOMPARE(adb.run({ "forward", "--remove", spec }).exitCode, 0);
}

void TestEmulatedDevice::reverseConnectionReachesTheHost()
{
    HostEcho host;
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", QString("tcp:%1").arg(host.port()) }).exitCode, 0);

    const QByteArray payload = pattern(400 * 1024);
    const QByteArray expected = "echo:" + payload;
    QPointer<ReverseConnection> connection = device.openReverse("localabstract:gnirehtet");
    QVERIFY(connection);
    QTRY_COMPARE_WITH_TIMEOUT(connection->state(), ReverseConnection::Connected, 10000);
    connection->write(payload);
    QByteArray answer;
    QTRY_VERIFY_WITH_TIMEOUT((answer += connection->readAll()).size() >= expected.size(), 20000);
    QCOMPARE(answer, expected);

    // Closing from the device ends the host's side of the connection too.
    QCOMPARE(host.server.findChildren<QTcpSocket *>().size(), 1);
    QTcpSocket *hostSide = host.server.findChildren<QTcpSocket *>().first();
    connection->close();
    QTRY_COMPARE_WITH_TIMEOUT(hostSide->state(), QAbstractSocket::UnconnectedState, 10000);

    // The harness helper does the same round trip in one call.
    QCOMPARE(reverseRoundTrip(device, "localabstract:gnirehtet", "hello"), QByteArray("echo:"));
}

void TestEmulatedDevice::reverseConnectionFailsCleanly()
{
    // No rule for the socket: nothing to connect to.
    QVERIFY(!device.openReverse("localabstract:gnirehtet"));

    // A rule whose host port has no listener: the host refuses the OPEN.
    const quint16 closedPort = freeLoopbackPort();
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", QString("tcp:%1").arg(closedPort) }).exitCode, 0);
    QPointer<ReverseConnection> connection = device.openReverse("localabstract:gnirehtet");
    QVERIFY(connection);
    QSignalSpy connected(connection.data(), &ReverseConnection::connected);
    QTRY_COMPARE_WITH_TIMEOUT(connection->state(), ReverseConnection::Closed, 10000);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(connection->write("x"), qint64(-1));
    delete connection;

    // The transport survives a refused connection.
    QCOMPARE(adb.stateOf(device.serial()), QString("device"));
}

void TestEmulatedDevice::unpluggedDeviceFailsAdbCommands()
{
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", "tcp:31416" }).exitCode, 0);
    HostEcho host;
    QCOMPARE(adb.run({ "reverse", "localabstract:x", QString("tcp:%1").arg(host.port()) }).exitCode, 0);
    QPointer<ReverseConnection> open = device.openReverse("localabstract:x");
    QTRY_COMPARE_WITH_TIMEOUT(open->state(), ReverseConnection::Connected, 10000);

    device.unplug();
    QVERIFY(!device.isHostConnected());
    QCOMPARE(open->state(), ReverseConnection::Closed);
    // adb keeps a dropped TCP device as "offline" while it retries in the background.
    QTRY_COMPARE_WITH_TIMEOUT(adb.stateOf(device.serial()), QString("offline"), 10000);
    const RealAdb::Result list = adb.run({ "reverse", "--list" });
    QVERIFY2(list.exitCode != 0, list.out);
    QVERIFY2(list.err.contains("offline"), list.err);

    QVERIFY(device.plugIn());
    QCOMPARE(adb.run({ "disconnect", device.serial() }).exitCode, 0);
    QCOMPARE(connectDevice(), QString());
    // adbd forgets the reverse rules of a transport that went away.
    QCOMPARE(listedRules(), QStringList());
}

void TestEmulatedDevice::replugging_data()
{
    QTest::addColumn<bool>("adbConnectAgain");
    // "adb connect" alone answers "already connected" for an offline device and does
    // nothing; "adb disconnect" first makes it connect at once.
    QTest::newRow("adb disconnect and connect") << true;
    // Left alone, adb 29 retries a dropped TCP device about a second after the drop,
    // then every 10 s; after about a minute it drops the device from its list.
    QTest::newRow("adb reconnects by itself") << false;
}

void TestEmulatedDevice::replugging()
{
    QFETCH(bool, adbConnectAgain);

    QCOMPARE(adb.stateOf(device.serial()), QString("device"));
    const quint16 port = device.port();
    device.unplug();
    QTRY_COMPARE_WITH_TIMEOUT(adb.stateOf(device.serial()), QString("offline"), 10000);
    // Unplugged long enough for adb's first retry to fail.
    if (!adbConnectAgain)
        QTest::qWait(3000);
    QVERIFY(device.plugIn());
    QCOMPARE(device.port(), port);

    if (adbConnectAgain) {
        const RealAdb::Result connectOnly = adb.run({ "connect", device.serial() });
        QVERIFY2(connectOnly.out.contains("already connected"), connectOnly.out);
        QCOMPARE(adb.run({ "disconnect", device.serial() }).exitCode, 0);
        QCOMPARE(connectDevice(), QString());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(device.isHostConnected(), 25000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(adb.stateOf(device.serial()), QString("device"), 10000);
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", "tcp:31416" }).exitCode, 0);
    QCOMPARE(listedRules(), QStringList { "localabstract:gnirehtet tcp:31416" });
}

void TestEmulatedDevice::hungDeviceStaysListedAndAnswersNothing()
{
    const quint16 port = freeLoopbackPort();
    const QString spec = QString("tcp:%1").arg(port);
    device.setAnswering(false);
    auto answerAgain = qScopeGuard([this] { device.setAnswering(true); });

    // The client waits for ever; run() kills it by its pid when the time is up.
    QVERIFY(!adb.run({ "reverse", "--list" }, 3000).finished);
    QCOMPARE(adb.stateOf(device.serial()), QString("device"));
    // The server sets a forward on its own; only a connection through it hangs.
    QCOMPARE(adb.run({ "forward", spec, spec }).exitCode, 0);
    QCOMPARE(tcpRoundTrip(port, "lost", 1000), QByteArray());

    device.setAnswering(true);
    QCOMPARE(listedRules(), QStringList());
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", "tcp:31416" }).exitCode, 0);
    QCOMPARE(listedRules(), QStringList { "localabstract:gnirehtet tcp:31416" });
    QCOMPARE(tcpRoundTrip(port, "again"), QByteArray("again"));
    // What was sent while hung never arrives, not even late.
    QCOMPARE(device.receivedOn(port), QByteArray("again"));
    QCOMPARE(adb.run({ "forward", "--remove", spec }).exitCode, 0);
}

void TestEmulatedDevice::unauthorizedUntilTheUserAllows()
{
    OwnAdb adb(home());
    EmulatedDevice terminal;
    terminal.setAuthorizationRequired(true);
    QVERIFY(terminal.plugIn());
    const QString serial = terminal.serial();

    const RealAdb::Result connect = adb.run({ "connect", serial });
    QCOMPARE(connect.exitCode, 0);
    QCOMPARE(connect.out, "failed to authenticate to " + serial.toUtf8() + "\n");
    QTRY_VERIFY_WITH_TIMEOUT(terminal.isAskingUser(), 10000);
    QVERIFY(!terminal.isHostConnected());
    QCOMPARE(adb.stateOf(serial), QString("unauthorized"));
    const RealAdb::Result list = adb.run({ "reverse", "--list" });
    QCOMPARE(list.exitCode, 1);
    QCOMPARE(list.err, kUnauthorized);
    // The server offered the key it made in the private home.
    QVERIFY(QFile::exists(home() + "/.android/adbkey"));

    terminal.allowDebugging();
    QVERIFY(terminal.isHostConnected());
    QTRY_COMPARE_WITH_TIMEOUT(adb.stateOf(serial), QString("device"), 10000);
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", "tcp:31416" }).exitCode, 0);
    // The device's list, then a line break of adb's own.
    QCOMPARE(adb.run({ "reverse", "--list" }).out, QByteArray("(reverse) localabstract:gnirehtet tcp:31416\n\n"));

    // Allowed for good: a new connection is let in without asking.
    QCOMPARE(adb.run({ "disconnect", serial }).exitCode, 0);
    QCOMPARE(adb.run({ "connect", serial }).out, "connected to " + serial.toUtf8() + "\n");
    QCOMPARE(adb.stateOf(serial), QString("device"));
}

void TestEmulatedDevice::ghostEntryBesideAGoodDevice()
{
    OwnAdb adb(home());
    const RealAdb::Result none = adb.run({ "reverse", "--list" });
    QCOMPARE(none.exitCode, 1);
    QCOMPARE(none.err, QByteArray("error: no devices/emulators found\n"));

    EmulatedDevice ghost;
    ghost.setAnswering(false);
    EmulatedDevice good;
    QVERIFY(ghost.plugIn());
    QVERIFY(good.plugIn());
    // adb connect gives up waiting for the CNXN answer after about 10 s.
    const RealAdb::Result connectGhost = adb.run({ "connect", ghost.serial() });
    QCOMPARE(connectGhost.exitCode, 0);
    QCOMPARE(connectGhost.out, "failed to connect to " + ghost.serial().toUtf8() + "\n");
    QCOMPARE(adb.run({ "connect", good.serial() }).out, "connected to " + good.serial().toUtf8() + "\n");
    QVERIFY(good.isHostConnected());

    QStringList lines { ghost.serial() + "\toffline", good.serial() + "\tdevice" };
    lines.sort();
    QCOMPARE(QString::fromUtf8(adb.run({ "devices" }).out),
             "List of devices attached\n" + lines.join('\n') + "\n\n");
    // The entry stays: adb connect does not try again.
    QCOMPARE(adb.run({ "connect", ghost.serial() }).out, "already connected to " + ghost.serial().toUtf8() + "\n");

    // Without -s the offline entry counts: commands name no device.
    const RealAdb::Result list = adb.run({ "reverse", "--list" });
    QCOMPARE(list.exitCode, 1);
    QCOMPARE(list.err, QByteArray("error: more than one device/emulator\n"));
    const RealAdb::Result setRule = adb.run({ "reverse", "localabstract:gnirehtet", "tcp:31416" });
    QCOMPARE(setRule.exitCode, 1);
    QCOMPARE(setRule.err, QByteArray("adb: error: more than one device/emulator\n"));
    const RealAdb::Result offline = adb.run({ "-s", ghost.serial(), "reverse", "--list" });
    QCOMPARE(offline.exitCode, 1);
    QCOMPARE(offline.err, QByteArray("error: device offline\n"));

    // With -s the good device serves as if alone.
    const QStringList viaGood { "-s", good.serial() };
    QCOMPARE(adb.run(viaGood + QStringList { "reverse", "localabstract:gnirehtet", "tcp:31416" }).exitCode, 0);
    const RealAdb::Result rules = adb.run(viaGood + QStringList { "reverse", "--list" });
    QCOMPARE(rules.exitCode, 0);
    QCOMPARE(rules.out, QByteArray("(reverse) localabstract:gnirehtet tcp:31416\n\n"));
    const quint16 port = freeLoopbackPort();
    const QString spec = QString("tcp:%1").arg(port);
    const RealAdb::Result forward = adb.run(viaGood + QStringList { "forward", spec, spec });
    QCOMPARE(forward.exitCode, 0);
    // adb 29 prints the host port of every forward it sets.
    QCOMPARE(forward.out, QByteArray::number(port) + "\n");
    QCOMPARE(tcpRoundTrip(port, "through the good one"), QByteArray("through the good one"));

    // Gone from the list: -s names a device adb does not know.
    QCOMPARE(adb.run({ "disconnect", good.serial() }).exitCode, 0);
    const RealAdb::Result gone = adb.run(viaGood + QStringList { "reverse", "--list" });
    QCOMPARE(gone.exitCode, 1);
    QCOMPARE(gone.err, "error: device '" + good.serial().toUtf8() + "' not found\n");
}

QTEST_GUILESS_MAIN(TestEmulatedDevice)
#include "tst_emulateddevice.moc"

// Who listens on a port, told by the system's tables, against real children of the test.

#include "process/portowner.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

// Checks the port lookup against real listening processes and against socket tables written out by
// hand. The live tests pick a free port, start a copied helper program on it, and compare what
// PortOwner reports with the pid and path that QProcess and the folder already give. The table
// tests feed text in the layout of Linux's /proc/net/tcp straight to the parsers, so they need no
// socket at all. The live tests that start the helper share one temporary folder, holding its
// program, script and ready marker, so each start must first clear the marker left by the one
// before.
class TestPortOwner : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot's _data partner first, then the slot once for each row.
    void listener_data();
    void listener();
    void ownServer();
    void freePort_data();
    void freePort();
    void establishedSockets_data();
    void establishedSockets();
    void outsideSockets_data();
    void outsideSockets();
    void heldBy_data();
    void heldBy();
    void client();

private:
    static quint16 unusedPort();
    // Starts a copy of the stand-in adb under a name of its own, listening as action says.
    bool startListener(QProcess &process, const QString &action);

    // Lives as long as the test object, so the copied program stays there between tests; the
    // folder and its contents go when the object is destroyed.
    QTemporaryDir directory;
};

// Listening without a port number makes the system choose a free one. The server closes on return,
// so the number is free again but not reserved. 0 means that listening failed, and callers check
// for it.
quint16 TestPortOwner::unusedPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}

bool TestPortOwner::startListener(QProcess &process, const QString &action)
{
    const QString program = directory.filePath("squatter-xyz");
    // A marker left by an earlier start would end the wait below before the new process listens.
    QFile::remove(directory.filePath("ready"));
    QFile conf(directory.filePath("fakeadb.conf"));
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // For the action listen:40000 the script reads "* = listen:40000 touch:ready hang". The order
    // matters: the marker is made after the listening step, and the process then stays alive
    // holding the port.
    conf.write(QString("* = %1 touch:ready hang\n").arg(action).toUtf8());
    conf.close();
    // QFile::copy never overwrites, so an existing copy is used again. A fresh one is made on the
    // first start and after a row that removed the file.
    if (!QFile::exists(program) && !QFile::copy(QStringLiteral(FAKEADB_PATH), program))
        return false;
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    process.start(program, QStringList());
    if (!process.waitForStarted())
        return false;
    QElapsedTimer waited;
    waited.start();
    // Three things end the wait: the marker, the process ending early, or 5 seconds. qWait runs
    // the event loop between looks.
    while (!QFile::exists(directory.filePath("ready")) && process.state() == QProcess::Running
           && waited.elapsed() < 5000)
        QTest::qWait(10);
    // Both are asked again because the loop also ends on failure: a process that quit, or one that
    // never made its marker, gives false.
    return process.state() == QProcess::Running && QFile::exists(directory.filePath("ready"));
}

void TestPortOwner::listener_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<bool>("fileRemoved");

    QTest::newRow("IPv4") << "listen" << "" << false;
    QTest::newRow("IPv6") << "listen6" << "" << false;
    QTest::newRow("IPv4, the listener looked at first") << "listen" << "listener" << false;
    QTest::newRow("IPv6, another process looked at first") << "listen6" << "test" << false;
    // A tool file rewritten by a later start leaves the running program's file deleted.
    QTest::newRow("its file deleted") << "listen" << "" << true;
}

void TestPortOwner::listener()
{
    QFETCH(QString, listen);
    QFETCH(QString, hint);
    QFETCH(bool, fileRemoved);
    QVERIFY(directory.isValid());

    const quint16 port = unusedPort();
    QVERIFY(port != 0);
    QProcess squatter;
    QVERIFY(startListener(squatter, QString("%1:%2").arg(listen).arg(port)));
    const QString program = directory.filePath("squatter-xyz");
    // The process goes on running without its file. Linux then shows its path in /proc with "
    // (deleted)" added, yet the executable is compared below with the plain path.
    if (fileRemoved)
        QVERIFY(QFile::remove(program));

    // Kept now because QProcess gives 0 as the pid once the process has ended.
    const qint64 pid = squatter.processId();
    // The hint is only where to look first: 0 gives none, and the test's own pid is a wrong one
    // that must still lead to the listener.
    const qint64 likely = hint == "listener" ? pid
                        : hint == "test" ? QCoreApplication::applicationPid() : 0;
    QVERIFY(PortOwner::isListenedOn(port));
    const PortOwner owner = PortOwner::find(port, likely);
    // Ended through what was found, so the pid must really be the listener's.
    QVERIFY(owner.end());
    QVERIFY(squatter.waitForFinished(5000));

    // These answers are asked for after the listener has ended, so they must still hold for a
    // process that is gone.
    QVERIFY(owner.isHeld());
    QCOMPARE(owner.processId(), pid);
    QCOMPARE(owner.executable(), program);
    QCOMPARE(owner.displayName(), QString("squatter-xyz"));
    QVERIFY(!owner.userName().isEmpty());
    // Linux names the user: the listener is its own process's and no other's.
    QVERIFY(PortOwner::isHeldBy(pid, owner.processId(), owner.userName()));
    QVERIFY(!PortOwner::isHeldBy(QCoreApplication::applicationPid(), owner.processId(), owner.userName()));
    QVERIFY(!PortOwner::find(port).isHeld());
}

// The listener's socket is one among many descriptors of its process.
void TestPortOwner::ownServer()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    // Both ends of this connection are in the test's process, so its descriptors include connected
    // sockets next to the listening one.
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(2000));

    const PortOwner owner = PortOwner::find(server.serverPort());
    QVERIFY(owner.isHeld());
    QCOMPARE(owner.processId(), QCoreApplication::applicationPid());
    // The canonical path resolves symbolic links, so a test started through a link still compares
    // equal.
    QCOMPARE(owner.executable(), QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
}

void TestPortOwner::freePort_data()
{
    QTest::addColumn<QString>("left");

    QTest::newRow("never listened on") << "nothing";
    // Connections outlive their listener (TIME_WAIT, half closed): they hold no port.
    QTest::newRow("listener gone, connection left") << "connection";
    QTest::newRow("a listener on the next port") << "neighbour";
    // A connection whose local end is the port (one of the system's ephemeral ports) refuses
    // a bind there as a listener would.
    QTest::newRow("the local end of an outgoing connection") << "outgoing";
}

void TestPortOwner::freePort()
{
    QFETCH(QString, left);
    QVERIFY(directory.isValid());

    const quint16 port = unusedPort();
    QVERIFY(port != 0);
    QProcess squatter;
    QTcpServer remote;
    QTcpSocket client;
    if (left == "connection") {
        QVERIFY(startListener(squatter, QString("listen:%1").arg(port)));
        // The client stays open while the listener is killed, so its end of the connection is
        // still there when the port is looked up.
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(2000));
        squatter.kill();
        QVERIFY(squatter.waitForFinished());
    } else if (left == "outgoing") {
        QVERIFY(remote.listen(QHostAddress::LocalHost));
        // Binding before connecting makes the port the local end of an outgoing connection, with
        // the listener on a different port.
        QVERIFY(client.bind(QHostAddress::LocalHost, port));
        client.connectToHost(QHostAddress::LocalHost, remote.serverPort());
        QVERIFY(client.waitForConnected(2000));
        QCOMPARE(client.localPort(), port);
        QVERIFY(!PortOwner::isListenedOn(port));
    } else if (left == "neighbour") {
        // The port after a free one may well be in use, so a failed start skips this row instead
        // of failing it.
        if (!startListener(squatter, QString("listen:%1").arg(port + 1)))
            QSKIP("the next port is taken");
    }

    // Looked up while the connection or neighbour still stands; the verdict on the owner waits
    // until the helper has been stopped.
    const PortOwner owner = PortOwner::find(port);
    QVERIFY(!PortOwner::isListenedOn(port));
    // In rows that started no helper, or already ended it, both calls do nothing, so their results
    // are not checked.
    squatter.kill();
    squatter.waitForFinished();
    QVERIFY(!owner.isHeld());
    QCOMPARE(owner.processId(), qint64(0));
    QVERIFY(owner.executable().isEmpty());
}

void TestPortOwner::establishedSockets_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QList<QByteArray>>("sockets");

    const QByteArray heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                               "timeout inode\n";
    const QByteArray tail = " 00000000:00000000 00:00000000 00000000     0        0 ";
    const auto row = [&](const char *local, const char *remote, const char *state, const char *inode) {
        return QByteArray("   0: ") + local + ' ' + remote + ' ' + state + tail + inode
                + " 1 0000000000000000 20 4 30 10 -1\n";
    };
    const QByteArray listener = row("0100007F:7AB8", "00000000:0000", "0A", "1001");
    // One local connection gives two lines with the ends swapped. Only the line whose local port
    // is 31416 belongs to the relay, so 1002 is expected and 1003 is not.
    const QByteArray relaySide = row("0100007F:7AB8", "0100007F:D431", "01", "1002");
    const QByteArray serverSide = row("0100007F:D431", "0100007F:7AB8", "01", "1003");
    QTest::newRow("the relay's end of the terminal's connection")
            << heading + listener + relaySide + serverSide << QList<QByteArray> { "socket:[1002]" };
    QTest::newRow("listener only") << heading + listener << QList<QByteArray>();
    // State 08 is waiting to close and 06 is TIME_WAIT; the latter has no socket left, hence inode
    // 0. Both have the right local port, so the state alone rules them out.
    QTest::newRow("closing, not established")
            << heading + row("0100007F:7AB8", "0100007F:D431", "08", "1004")
                    + row("0100007F:7AB8", "0100007F:D432", "06", "0") << QList<QByteArray>();
    // 7AB9 is 31417, one past the port asked for.
    QTest::newRow("another port's connection") << heading + row("0100007F:7AB9", "0100007F:D431", "01", "1005")
                                               << QList<QByteArray>();
    // IPv6 addresses take 32 digits. The second client is an IPv4 one in mapped form, and sockets
    // are expected in table order.
    QTest::newRow("IPv6, two clients")
            << heading + row("00000000000000000000000001000000:7AB8", "00000000000000000000000001000000:D431",
                             "01", "1006")
                    + row("0000000000000000FFFF00000100007F:7AB8", "0000000000000000FFFF00000100007F:D432",
                          "01", "1007")
            << QList<QByteArray> { "socket:[1006]", "socket:[1007]" };
    // The line matches in port and state but ends before its inode, so there is no socket to name.
    QTest::newRow("cut short") << QByteArray("   0: 0100007F:7AB8 0100007F:D431 01 00000000:00000000")
                               << QList<QByteArray>();
    QTest::newRow("empty") << QByteArray() << QList<QByteArray>();
}

void TestPortOwner::establishedSockets()
{
    QFETCH(QByteArray, table);
    QFETCH(QList<QByteArray>, sockets);
    QCOMPARE(PortOwner::establishedSockets(table, 31416), sockets);
}

// The relay's connections that prove the way out: established, to an address on the internet.
void TestPortOwner::outsideSockets_data()
{
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QByteArray>("remote");
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<bool>("outside");

    // The kernel prints each 32-bit word in the machine's byte order.
    QTest::newRow("8.8.8.8") << false << QByteArray("08080808:0035") << QByteArray("01") << true;
    QTest::newRow("93.184.216.34") << false << QByteArray("22D8B85D:01BB") << QByteArray("01") << true;
    QTest::newRow("172.32.0.1, past the private range") << false << QByteArray("010020AC:01BB") << QByteArray("01") << true;
    QTest::newRow("closing") << false << QByteArray("08080808:01BB") << QByteArray("08") << false;
    QTest::newRow("loopback") << false << QByteArray("0100007F:7AB8") << QByteArray("01") << false;
    QTest::newRow("10.0.0.2") << false << QByteArray("0200000A:01BB") << QByteArray("01") << false;
    QTest::newRow("172.20.0.1") << false << QByteArray("010014AC:01BB") << QByteArray("01") << false;
    QTest::newRow("192.168.1.10") << false << QByteArray("0A01A8C0:01BB") << QByteArray("01") << false;
    QTest::newRow("169.254.1.1") << false << QByteArray("0101FEA9:01BB") << QByteArray("01") << false;
    QTest::newRow("100.64.0.1, a provider's NAT") << false << QByteArray("01004064:01BB") << QByteArray("01") << false;
    // Each group of eight digits is reversed by itself: 60480120 gives 2001:4860 and the last,
    // 88880000, gives 0000:8888.
    QTest::newRow("IPv6 2001:4860::8888") << true << QByteArray("60480120000000000000000088880000:01BB")
                                          << QByteArray("01") << true;
    QTest::newRow("IPv6 mapped 8.8.8.8") << true << QByteArray("0000000000000000FFFF000008080808:01BB")
                                         << QByteArray("01") << true;
    QTest::newRow("IPv6 mapped 192.168.1.10") << true << QByteArray("0000000000000000FFFF00000A01A8C0:01BB")
                                              << QByteArray("01") << false;
    QTest::newRow("IPv6 fe80::1") << true << QByteArray("000080FE000000000000000001000000:01BB") << QByteArray("01")
                                  << false;
    QTest::newRow("IPv6 fd00::1") << true << QByteArray("000000FD000000000000000001000000:01BB") << QByteArray("01")
                                  << false;
    QTest::newRow("IPv6 ::1") << true << QByteArray("00000000000000000000000001000000:01BB") << QByteArray("01") << false;
}

void TestPortOwner::outsideSockets()
{
    QFETCH(bool, ipv6);
    QFETCH(QByteArray, remote);
    QFETCH(QByteArray, state);
    QFETCH(bool, outside);

    const QByteArray local = ipv6 ? "0000000000000000FFFF00000A01A8C0:D431" : "0A01A8C0:D431";
    const QByteArray table = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                             "timeout inode\n   0: " + local + ' ' + remote + ' ' + state
                           + " 00000000:00000000 00:00000000 00000000  1000        0 2001 1 0000000000000000 20 4 30 10 -1\n";
    QCOMPARE(PortOwner::outsideSockets(table, ipv6), outside ? QList<QByteArray> { "socket:[2001]" } : QList<QByteArray>());
}

void TestPortOwner::heldBy_data()
{
    QTest::addColumn<qint64>("running");
    QTest::addColumn<qint64>("owner");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("held");

    QTest::newRow("Windows names the running process") << qint64(4242) << qint64(4242) << "" << true;
    QTest::newRow("Windows names another process") << qint64(4242) << qint64(5150) << "" << false;
    QTest::newRow("Linux names the running process") << qint64(4242) << qint64(4242) << "kassa" << true;
    // Another user's process that Linux does not show: its user is named, so it is a stranger.
    QTest::newRow("Linux names only another user") << qint64(4242) << qint64(0) << "nobody" << false;
    QTest::newRow("wine names no owner, the process runs") << qint64(4242) << qint64(0) << "" << true;
    // Both pids are 0 here, so comparing them for equality alone would wrongly report the port as
    // held by our process.
    QTest::newRow("wine names no owner, no process runs") << qint64(0) << qint64(0) << "" << false;
    QTest::newRow("no process runs, another named") << qint64(0) << qint64(5150) << "" << false;
}

void TestPortOwner::heldBy()
{
    QFETCH(qint64, running);
    QFETCH(qint64, owner);
    QFETCH(QString, user);
    QFETCH(bool, held);
    QCOMPARE(PortOwner::isHeldBy(running, owner, user), held);
}

// The client's connection counts for the listener's process only, and only while it stands.
void TestPortOwner::client()
{
    QVERIFY(directory.isValid());
    const quint16 port = unusedPort();
    QVERIFY(port != 0);
    QProcess relay;
    QVERIFY(startListener(relay, QString("relay:%1").arg(port)));
    // The relay already listens, but a listening socket without a connection is no client.
    QVERIFY(!PortOwner::hasClient(port, relay.processId()));

    QTcpSocket terminal;
    terminal.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(terminal.waitForConnected(2000));
    // Retried because the relay's end may show up a little after the terminal's connect succeeds.
    QTRY_VERIFY(PortOwner::hasClient(port, relay.processId()));
    // The test holds the other end, whose local port is not the listener's.
    QVERIFY(!PortOwner::hasClient(port, QCoreApplication::applicationPid()));
    // Pid 0 stands for no process, so it has no client even while the connection is up.
    QVERIFY(!PortOwner::hasClient(port, 0));

    terminal.disconnectFromHost();
    // Closing takes effect in steps on both sides, so the check is repeated until the connection
    // no longer counts. The relay still runs, which shows that the client's leaving is enough.
    QTRY_VERIFY(!PortOwner::hasClient(port, relay.processId()));
    relay.kill();
    relay.waitForFinished();
}

// Makes a main with QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestPortOwner)
#include "tst_portowner.moc"

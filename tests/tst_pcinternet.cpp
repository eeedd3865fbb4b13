// The PC's own internet as the system reports it: NetworkManager's numbers and the Network
// List Manager's flags read, and the Linux reader against a stand-in NetworkManager on a
// private bus, and against no bus or one that never answers. (The Windows reader is run under
// wine by scripts/windows-check.sh.)

#include "system/pcinternet.h"
#include "privatesystembus.h"
#include "testsupport.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>

Q_DECLARE_METATYPE(PcConnectivity)

namespace {

QStringList resolvConfServers()
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    return file.open(QIODevice::ReadOnly) ? nameserversFromResolvConf(file.readAll()) : QStringList();
}

} // namespace

class TestPcInternet : public QObject
{
    Q_OBJECT

private slots:
    void fromNetworkManager_data();
    void fromNetworkManager();
    void fromNetworkList_data();
    void fromNetworkList();
    void networkManagerOnTheBus();
    void withoutAnswer_data();
    void withoutAnswer();
    void resolvConf_data();
    void resolvConf();
};

void TestPcInternet::fromNetworkManager_data()
{
    QTest::addColumn<uint>("value");
    QTest::addColumn<PcConnectivity>("connectivity");
    QTest::addColumn<bool>("lacks");

    QTest::newRow("unknown") << 0u << PcConnectivity::Unknown << false;
    QTest::newRow("none") << 1u << PcConnectivity::NoNetwork << true;
    QTest::newRow("portal") << 2u << PcConnectivity::Portal << true;
    QTest::newRow("limited") << 3u << PcConnectivity::Limited << true;
    QTest::newRow("full") << 4u << PcConnectivity::Internet << false;
    // A value of a later NetworkManager claims nothing.
    QTest::newRow("beyond the known") << 5u << PcConnectivity::Unknown << false;
}

void TestPcInternet::fromNetworkManager()
{
    QFETCH(uint, value);
    QFETCH(PcConnectivity, connectivity);
    QFETCH(bool, lacks);
    QCOMPARE(connectivityFromNetworkManager(value), connectivity);
    QCOMPARE(lacksInternet(connectivityFromNetworkManager(value)), lacks);
}

void TestPcInternet::fromNetworkList_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<PcConnectivity>("connectivity");
    QTest::addColumn<QString>("names");

    QTest::newRow("disconnected") << 0 << PcConnectivity::NoNetwork << "DISCONNECTED";
    QTest::newRow("no traffic") << 0x1 << PcConnectivity::NoNetwork << "IPV4_NOTRAFFIC";
    // What Windows' tray calls "No internet access".
    QTest::newRow("local network only") << 0x20 << PcConnectivity::Limited << "IPV4_LOCALNETWORK";
    QTest::newRow("IPv6 subnet only") << (0x1 | 0x100) << PcConnectivity::Limited << "IPV4_NOTRAFFIC|IPV6_SUBNET";
    QTest::newRow("IPv4 internet") << 0x40 << PcConnectivity::Internet << "IPV4_INTERNET";
    QTest::newRow("IPv6 internet beside an IPv4 subnet")
            << (0x10 | 0x400) << PcConnectivity::Internet << "IPV4_SUBNET|IPV6_INTERNET";
    QTest::newRow("a flag of a later Windows") << (0x40 | 0x8000) << PcConnectivity::Internet << "IPV4_INTERNET|0x8000";
}

void TestPcInternet::fromNetworkList()
{
    QFETCH(int, flags);
    QFETCH(PcConnectivity, connectivity);
    QFETCH(QString, names);
    QCOMPARE(connectivityFromNetworkList(flags), connectivity);
    QCOMPARE(networkListFlagNames(flags), names);
}

// NetworkManager comes, changes and goes while the reader runs; each is told as it happens.
// Its DNS servers are read in its order, whatever they are; without it, the system's file's.
// (Qt keeps the program's first system bus: this is the one test on a bus of its own.)
void TestPcInternet::networkManagerOnTheBus()
{
    PrivateSystemBus bus(QStringLiteral(NETWORKMANAGER_PATH));
    if (!bus.failure().isEmpty())
        QSKIP(qPrintable(bus.failure()));
    PcInternet reader;
    QSignalSpy changes(&reader, &PcInternet::changed);
    QSignalSpy dns(&reader, &PcInternet::dnsServersRead);
    QTRY_COMPARE_WITH_TIMEOUT(reader.report(), QStringLiteral("NetworkManager не запущен"), 10000);
    QCOMPARE(reader.connectivity(), PcConnectivity::Unknown);
    QTRY_VERIFY_WITH_TIMEOUT(!dns.isEmpty(), 10000);
    QCOMPARE(dns.last().first().toStringList(), resolvConfServers());

    const QStringList servers { "192.168.7.1", "127.0.0.53", "fd00::1", "10.20.30.40" };
    QVERIFY(bus.startNetworkManager(4, servers));
    QTRY_COMPARE_WITH_TIMEOUT(dns.last().first().toStringList(), servers, 10000);
    // One that names none is heard too: the app's own default then stands.
    QVERIFY(bus.startNetworkManager(4));
    QTRY_COMPARE_WITH_TIMEOUT(dns.last().first().toStringList(), QStringList(), 10000);
    // Asked again, it answers again.
    const int answers = dns.count();
    reader.readDnsServers();
    QTRY_COMPARE_WITH_TIMEOUT(dns.count(), answers + 1, 10000);
    bus.stopNetworkManager();
    QTRY_COMPARE_WITH_TIMEOUT(reader.report(), QStringLiteral("NetworkManager ушёл с системной шины"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(dns.last().first().toStringList(), resolvConfServers(), 10000);

    const struct {
        uint value;
        PcConnectivity connectivity;
    } steps[] = { { 1, PcConnectivity::NoNetwork }, { 4, PcConnectivity::Internet }, { 2, PcConnectivity::Portal },
                  { 3, PcConnectivity::Limited }, { 0, PcConnectivity::Unknown } };
    QVERIFY(bus.startNetworkManager(1));
    for (const auto &step : steps) {
        if (step.value != 1)
            QVERIFY(bus.setConnectivity(step.value));
        QTRY_COMPARE_WITH_TIMEOUT(reader.connectivity(), step.connectivity, 10000);
        QCOMPARE(reader.report(), QStringLiteral("NetworkManager: Connectivity %1").arg(step.value));
    }
    // The same again is no news; the signals come in order, so the next one shows it was read.
    const int told = changes.count();
    QVERIFY(bus.setConnectivity(0));
    QVERIFY(bus.setConnectivity(1));
    QTRY_COMPARE_WITH_TIMEOUT(reader.connectivity(), PcConnectivity::NoNetwork, 10000);
    QCOMPARE(changes.count(), told + 1);
    bus.stopNetworkManager();
    QTRY_COMPARE_WITH_TIMEOUT(reader.connectivity(), PcConnectivity::Unknown, 10000);
    QCOMPARE(reader.report(), QStringLiteral("NetworkManager ушёл с системной шины"));
}

void TestPcInternet::withoutAnswer_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<bool>("takesAuth");
    QTest::addColumn<QString>("report");

    // In words, not Qt's "QLocalSocket::connectToServer: Invalid name".
    QTest::newRow("no bus") << false << false << "системной шины нет (нет файла ";
    // Qt's own connecting would wait for it for good, or for libdbus's 25 s.
    QTest::newRow("a bus that never answers") << true << false << "системная шина D-Bus не отвечает";
    QTest::newRow("a bus that takes AUTH, then answers nothing") << true << true << "системная шина D-Bus не отвечает";
}

// The program goes on as it would without the reader, and says why it claims nothing.
void TestPcInternet::withoutAnswer()
{
    QFETCH(bool, listening);
    QFETCH(bool, takesAuth);
    QFETCH(QString, report);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString socket = folder.filePath(QStringLiteral("bus"));
    QLocalServer silent;
    if (listening)
        QVERIFY(silent.listen(socket));
    connect(&silent, &QLocalServer::newConnection, this, [&silent, takesAuth] {
        QLocalSocket *peer = silent.nextPendingConnection();
        connect(peer, &QLocalSocket::readyRead, peer, [peer, takesAuth] {
            if (takesAuth && peer->readAll().contains("AUTH"))
                peer->write("OK 0123456789abcdef0123456789abcdef\r\n");
        });
    });
    ScopedVariable address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QFile::encodeName(socket));

    PcInternet reader;
    QSignalSpy changes(&reader, &PcInternet::changed);
    QSignalSpy dns(&reader, &PcInternet::dnsServersRead);
    QTRY_VERIFY_WITH_TIMEOUT(changes.count() == 1, 5000);
    QCOMPARE(reader.connectivity(), PcConnectivity::Unknown);
    QVERIFY2(reader.report().startsWith(report), qPrintable(reader.report()));
    // The DNS servers come from the system's file then.
    QTRY_COMPARE_WITH_TIMEOUT(dns.count(), 1, 5000);
    QCOMPARE(dns.first().first().toStringList(), resolvConfServers());
}

void TestPcInternet::resolvConf_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("servers");

    QTest::newRow("systemd's stub") << QByteArray("# This is /run/systemd/resolve/stub-resolv.conf\n"
                                                 "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n")
                                    << QStringList { "127.0.0.53" };
    QTest::newRow("in their order") << QByteArray("nameserver 192.168.1.1\nnameserver\t8.8.8.8 \nnameserver fe80::1\n")
                                    << QStringList { "192.168.1.1", "8.8.8.8", "fe80::1" };
    QTest::newRow("comments and strays") << QByteArray("#nameserver 1.1.1.1\n; nameserver 9.9.9.9\nnameserver\n"
                                                      "nameservers 1.0.0.1\n  nameserver 10.0.0.2\r\n")
                                         << QStringList { "10.0.0.2" };
    QTest::newRow("empty") << QByteArray() << QStringList();
}

void TestPcInternet::resolvConf()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, servers);
    QCOMPARE(nameserversFromResolvConf(text), servers);
}

QTEST_MAIN(TestPcInternet)
#include "tst_pcinternet.moc"

// The PC's "limited" internet against the relay's own connections to outside addresses.

#include "cycle/wayout.h"

#include <QtTest>

// Checks two functions by table: isOutsideAddress, which tells public addresses from local and
// special ones, and weighedConnectivity, which sets the system's verdict against the relay's
// recent outside connections. The functions are tested separately, so the second table gives the
// connections as a flag and an age in milliseconds. Each row is one call and shares no state with
// the others.
Q_DECLARE_METATYPE(PcConnectivity)

class TestWayOut : public QObject
{
    Q_OBJECT

private slots:
    void outsideAddresses_data();
    void outsideAddresses();
    void systemVerdictWeighed_data();
    void systemVerdictWeighed();
};

void TestWayOut::outsideAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("outside");

    QTest::newRow("a public IPv4 address") << "8.8.8.8" << true;
    QTest::newRow("just past 172.16/12") << "172.32.0.1" << true;
    QTest::newRow("just before 100.64/10") << "100.63.255.255" << true;
    QTest::newRow("a public IPv6 address") << "2a00:1450:4010:c05::8a" << true;
    QTest::newRow("a public IPv4 address, mapped") << "::ffff:93.184.216.34" << true;
    QTest::newRow("loopback") << "127.0.0.1" << false;
    QTest::newRow("loopback elsewhere in 127/8") << "127.5.6.7" << false;
    QTest::newRow("link-local") << "169.254.10.20" << false;
    QTest::newRow("10/8") << "10.1.2.3" << false;
    QTest::newRow("172.16/12") << "172.31.255.254" << false;
    QTest::newRow("192.168/16") << "192.168.0.1" << false;
    QTest::newRow("the provider's shared range") << "100.64.0.1" << false;
    QTest::newRow("multicast") << "239.255.255.250" << false;
    QTest::newRow("broadcast") << "255.255.255.255" << false;
    QTest::newRow("nothing") << "0.0.0.0" << false;
    QTest::newRow("a private address, mapped") << "::ffff:192.168.1.5" << false;
    QTest::newRow("IPv6 loopback") << "::1" << false;
    QTest::newRow("IPv6 link-local") << "fe80::1" << false;
    QTest::newRow("IPv6 unique local") << "fd12:3456::1" << false;
    QTest::newRow("IPv6 multicast") << "ff02::1" << false;
    QTest::newRow("not an address") << "" << false;
}

void TestWayOut::outsideAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, outside);

    QCOMPARE(isOutsideAddress(QHostAddress(address)), outside);
}

void TestWayOut::systemVerdictWeighed_data()
{
    QTest::addColumn<PcConnectivity>("system");
    QTest::addColumn<bool>("outsideNow");
    QTest::addColumn<qint64>("msSinceOutside");
    QTest::addColumn<PcConnectivity>("shown");

    const auto limited = PcConnectivity::Limited;
    QTest::newRow("limited, an outside connection now") << limited << true << qint64(-1) << PcConnectivity::Internet;
    QTest::newRow("limited, one a moment ago") << limited << false << qint64(5000) << PcConnectivity::Internet;
    // The limit is exclusive: 59999 ms still turns Limited into Internet, 60000 ms no longer does.
    QTest::newRow("limited, one just under a minute ago") << limited << false << qint64(59999) << PcConnectivity::Internet;
    QTest::newRow("limited, one a minute ago") << limited << false << qint64(60000) << limited;
    // -1 stands for no outside connection so far. It has to be tested for by itself, since a bare
    // check for less than 60000 would accept it and answer Internet.
    QTest::newRow("limited, never one") << limited << false << qint64(-1) << limited;
    // A portal answers connections to any address itself; no network at all shows at once.
    QTest::newRow("portal") << PcConnectivity::Portal << true << qint64(0) << PcConnectivity::Portal;
    QTest::newRow("no network") << PcConnectivity::NoNetwork << true << qint64(0) << PcConnectivity::NoNetwork;
    QTest::newRow("internet") << PcConnectivity::Internet << false << qint64(-1) << PcConnectivity::Internet;
    // Only Limited is overruled; an unknown verdict stays as it is even with a connection open
    // now.
    QTest::newRow("unknown") << PcConnectivity::Unknown << true << qint64(0) << PcConnectivity::Unknown;
}

void TestWayOut::systemVerdictWeighed()
{
    QFETCH(PcConnectivity, system);
    QFETCH(bool, outsideNow);
    QFETCH(qint64, msSinceOutside);
    QFETCH(PcConnectivity, shown);

    QCOMPARE(weighedConnectivity(system, outsideNow, msSinceOutside), shown);
}

QTEST_GUILESS_MAIN(TestWayOut)
#include "tst_wayout.moc"

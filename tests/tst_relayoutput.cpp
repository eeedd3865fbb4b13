// The relay's log, read for the terminal's tunnel client coming and going.

#include "process/relayoutput.h"

#include <QtTest>

// Checks the two steps that turn the relay's raw output into news of its clients: takeLines cuts
// whole lines out of a growing buffer, and reportsClientChange judges a single line. Each test
// runs once per row of its _data function, so a new case needs only a row. No relay runs here; the
// input is fixed bytes.
class TestRelayOutput : public QObject
{
    Q_OBJECT

private slots:
    void clientChange_data();
    void clientChange();
    void lines_data();
    void lines();
};

void TestRelayOutput::clientChange_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("change");

    QTest::newRow("connected") << QByteArray("2017-05-02 12:34:56.789 INFO TunnelServer: Client #0 connected") << true;
    QTest::newRow("disconnected")
            << QByteArray("2017-05-02 12:34:56.789 INFO TunnelServer: Client #12 disconnected") << true;
    // Cutting at \n alone leaves the \r on the line; it must not hide the change.
    QTest::newRow("Windows line end")
            << QByteArray("2017-05-02 12:34:56.789 INFO TunnelServer: Client #3 connected\r") << true;
    // One line per connection the terminal opens: no change of the tunnel.
    QTest::newRow("a connection of the terminal's")
            << QByteArray("2017-05-02 12:34:57.001 INFO TcpConnection: 10.0.0.2:41870 -> 93.184.216.34:443 Open")
            << false;
    QTest::newRow("start") << QByteArray("2017-05-02 12:34:56.000 INFO Main: Starting relay server on port 31416...")
                           << false;
    // The # needs at least one digit after it.
    QTest::newRow("no number") << QByteArray("INFO TunnelServer: Client # connected") << false;
    // The words must end the line, not merely occur in it.
    QTest::newRow("text after it") << QByteArray("INFO TunnelServer: Client #1 connected twice") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestRelayOutput::clientChange()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, change);
    QCOMPARE(reportsClientChange(line), change);
}

void TestRelayOutput::lines_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArray>("left");

    QTest::newRow("two lines in one piece") << QByteArrayList { "a\nb\n" } << QByteArrayList { "a", "b" }
                                            << QByteArray();
    // The first piece has no \n, so it yields nothing and stays in the buffer; the second
    // completes the line and leaves "next" waiting.
    QTest::newRow("a line in two pieces") << QByteArrayList { "Client #0 conn", "ected\nnext" }
                                          << QByteArrayList { "Client #0 connected" } << QByteArray("next");
    QTest::newRow("empty lines") << QByteArrayList { "\n\n" } << QByteArrayList { "", "" } << QByteArray();
    // A relay that writes without line ends must not make the buffer grow for ever.
    QTest::newRow("no line end, ever") << QByteArrayList { QByteArray(3000, 'x'), QByteArray(3000, 'x') }
                                       << QByteArrayList() << QByteArray();
}

void TestRelayOutput::lines()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArray, left);

    // One buffer lives across all pieces, as the unfinished end of one is the start of the next.
    QByteArray buffer;
    QByteArrayList taken;
    for (const QByteArray &piece : pieces) {
        buffer += piece;
        taken += takeLines(&buffer);
    }
    QCOMPARE(taken, lines);
    // What is left matters as much as what was taken: a lost tail would cut the next line short.
    QCOMPARE(buffer, left);
}

QTEST_APPLESS_MAIN(TestRelayOutput)
#include "tst_relayoutput.moc"

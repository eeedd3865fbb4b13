// When the PC starts the terminal's tunnel client or asks for its app, and how "pm path" reads.

#include "cycle/clientstart.h"

#include <QtTest>

Q_DECLARE_METATYPE(ClientCall)
Q_DECLARE_METATYPE(AppPresence)

class TestClientStart : public QObject
{
    Q_OBJECT

private slots:
    void call_data();
    void call();
    void appPresence_data();
    void appPresence();
};

void TestClientStart::call_data()
{
    QTest::addColumn<bool>("ruleStands");
    QTest::addColumn<bool>("ruleJustSet");
    QTest::addColumn<bool>("inTunnel");
    QTest::addColumn<int>("awayMs");
    QTest::addColumn<int>("startsSent");
    QTest::addColumn<int>("sinceLastStartMs");
    QTest::addColumn<AppPresence>("app");
    QTest::addColumn<bool>("packageAsked");
    QTest::addColumn<bool>("callRunning");
    QTest::addColumn<ClientCall>("call");

    const auto unknown = AppPresence::Unknown;
    const auto installed = AppPresence::Installed;
    const auto none = ClientCall::None;
    const auto start = ClientCall::Start;
    const auto ask = ClientCall::AskPackage;

    // A plug-in: the rule is set and the terminal is not in.
    QTest::newRow("rule just set, terminal out") << true << true << false << 0 << 0 << 0 << unknown << false << false << start;
    QTest::newRow("rule just set, terminal in") << true << true << true << 0 << 0 << 0 << unknown << false << false << none;
    QTest::newRow("no rule of ours") << false << false << false << 60000 << 0 << 0 << unknown << false << false << none;
    QTest::newRow("rule listed but relay down") << false << true << false << 0 << 0 << 0 << unknown << false << false << none;
    // The client left later, with the cable in.
    QTest::newRow("left a moment ago") << true << false << false << 4999 << 0 << 0 << unknown << false << false << none;
    QTest::newRow("out for 5 s") << true << false << false << 5000 << 0 << 0 << unknown << false << false << start;
    QTest::newRow("in for hours") << true << false << true << 0 << 0 << 0 << unknown << false << false << none;
    // After the first start, still out: is the app there at all?
    QTest::newRow("first start did not bring it in") << true << false << false << 1000 << 1 << 990 << unknown << false << false << ask;
    QTest::newRow("left long after the first start") << true << false << false << 1000 << 1 << 60000 << unknown << false << false << none;
    QTest::newRow("out for 5 s, long after the first start")
            << true << false << false << 5000 << 1 << 60000 << unknown << false << false << start;
    QTest::newRow("came in after the first start") << true << false << true << 0 << 1 << 1000 << unknown << false << false << none;
    QTest::newRow("start still running") << true << false << false << 1000 << 1 << 1000 << unknown << false << true << none;
    QTest::newRow("query still running") << true << false << false << 6000 << 1 << 6000 << unknown << true << true << none;
    // The second start comes once the terminal has been out for 5 s, and 5 s after the first.
    QTest::newRow("second start, too soon") << true << false << false << 4000 << 1 << 4000 << installed << true << false << none;
    QTest::newRow("second start") << true << false << false << 5000 << 1 << 5000 << installed << true << false << start;
    QTest::newRow("second start, first one just sent")
            << true << false << false << 9000 << 1 << 2000 << installed << true << false << none;
    QTest::newRow("second start, answer unknown") << true << false << false << 5000 << 1 << 5000 << unknown << true << false << start;
    // From then on one every 30 s.
    QTest::newRow("third start within 30 s") << true << false << false << 29000 << 2 << 29999 << installed << true << false << none;
    QTest::newRow("third start after 30 s") << true << false << false << 35000 << 2 << 30000 << installed << true << false << start;
    QTest::newRow("rule set again within 30 s") << true << true << false << 0 << 2 << 10000 << installed << true << false << none;
    QTest::newRow("tenth start") << true << false << false << 300000 << 9 << 30000 << installed << true << false << start;
    QTest::newRow("in the tunnel, long after the last start")
            << true << false << true << 0 << 9 << 300000 << installed << true << false << none;
    // An app that is not there gets no more starts until the next plug-in.
    QTest::newRow("app missing") << true << false << false << 60000 << 1 << 60000 << AppPresence::Missing << true << false << none;
    QTest::newRow("app missing, rule set again")
            << true << true << false << 0 << 1 << 60000 << AppPresence::Missing << true << false << none;
}

void TestClientStart::call()
{
    QFETCH(bool, ruleStands);
    QFETCH(bool, ruleJustSet);
    QFETCH(bool, inTunnel);
    QFETCH(int, awayMs);
    QFETCH(int, startsSent);
    QFETCH(int, sinceLastStartMs);
    QFETCH(AppPresence, app);
    QFETCH(bool, packageAsked);
    QFETCH(bool, callRunning);
    QFETCH(ClientCall, call);

    QCOMPARE(decideClientCall({ ruleStands, ruleJustSet, inTunnel, awayMs, startsSent, sinceLastStartMs, app,
                                packageAsked, callRunning }),
             call);
}

void TestClientStart::appPresence_data()
{
    QTest::addColumn<bool>("endedNormally");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");
    QTest::addColumn<AppPresence>("presence");

    const QString apk = QStringLiteral("package:/data/app/com.genymobile.gnirehtet-1/base.apk\n");
    QTest::newRow("installed") << true << apk << "" << AppPresence::Installed;
    QTest::newRow("installed, CR LF") << true << "package:/data/app/x/base.apk\r\n" << "" << AppPresence::Installed;
    QTest::newRow("installed, split apks") << true << apk + "package:/data/app/x/split_config.apk\n" << "" << AppPresence::Installed;
    QTest::newRow("missing") << true << "" << "" << AppPresence::Missing;
    QTest::newRow("missing, raw shell's empty line") << true << "\n" << "" << AppPresence::Missing;
    QTest::newRow("device gone") << true << "" << "error: device offline\n" << AppPresence::Unknown;
    QTest::newRow("no pm") << true << "" << "/system/bin/sh: pm: not found\n" << AppPresence::Unknown;
    QTest::newRow("no pm, raw shell") << true << "/system/bin/sh: pm: not found\n" << "" << AppPresence::Unknown;
    QTest::newRow("killed at its bound") << false << "" << "" << AppPresence::Unknown;
}

void TestClientStart::appPresence()
{
    QFETCH(bool, endedNormally);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QFETCH(AppPresence, presence);

    QCOMPARE(appPresenceFrom(endedNormally, output, error), presence);
}

QTEST_APPLESS_MAIN(TestClientStart)
#include "tst_clientstart.moc"

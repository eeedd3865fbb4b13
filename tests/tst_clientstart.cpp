// When the PC starts the terminal's tunnel client or asks for its app, how Android's answers
// and "pm path" read, and which of the PC's DNS servers the terminal is given.

#include "cycle/clientstart.h"

#include <QtTest>

// Checks plain decision functions against tables of facts: no device, process or clock takes part,
// and times go in as millisecond counts, so limits can be tested to the millisecond.
// decideClientCall gets one snapshot in ClientFacts and says what to send next. clientAnswerFrom
// and appPresenceFrom turn a finished command's text into enum values, and a presence of that kind
// is itself one of the facts behind the next call. dnsServersForTerminal filters addresses, which
// clientCommand then puts on the command line. Rows share no state, so each must carry the whole
// situation it describes.
Q_DECLARE_METATYPE(ClientCall)
Q_DECLARE_METATYPE(AppPresence)
Q_DECLARE_METATYPE(ClientAnswer)

class TestClientStart : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its table by name: call() runs once for each row of call_data().
    // Rename the two together, or QFETCH finds no data.
    void call_data();
    void call();
    void restart_data();
    void restart();
    void restartCountsFromTheStart_data();
    void restartCountsFromTheStart();
    void restartForNewDns_data();
    void restartForNewDns();
    void answer_data();
    void answer();
    void dnsServers_data();
    void dnsServers();
    void appPresence_data();
    void appPresence();
};

// The rows follow one plug-in through time: the first start, the question about the package, the
// second start after 5 s, then one every 30 s. Cells are matched to columns by position, so a new
// column needs a value in the same place in every row.
void TestClientStart::call_data()
{
    QTest::addColumn<bool>("ruleStands");
    QTest::addColumn<bool>("ruleJustSet");
    QTest::addColumn<bool>("inTunnel");
    // awayMs is how long the terminal has been out, and sinceLastStartMs how long ago the last
    // start went. Compared, they tell whether that start worked: out for 1000 ms with a start 990
    // ms ago means it was out already when the start was sent.
    QTest::addColumn<int>("awayMs");
    QTest::addColumn<int>("startsSent");
    QTest::addColumn<int>("sinceLastStartMs");
    // Qt Test stores cells as typed values, so an enum column relies on the Q_DECLARE_METATYPE
    // lines at the top.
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
    // Being in the tunnel outweighs a fresh rule: a client that is connected gets no start.
    QTest::newRow("rule just set, terminal in") << true << true << true << 0 << 0 << 0 << unknown << false << false << none;
    QTest::newRow("no rule of ours") << false << false << false << 60000 << 0 << 0 << unknown << false << false << none;
    // ruleJustSet alone starts nothing. Without ruleStands the client would have nothing to
    // connect to.
    QTest::newRow("rule listed but relay down") << false << true << false << 0 << 0 << 0 << unknown << false << false << none;
    // The client left later, with the cable in.
    QTest::newRow("left a moment ago") << true << false << false << 4999 << 0 << 0 << unknown << false << false << none;
    // The limit is inclusive: 4999 ms out gives no call, 5000 ms gives a start.
    QTest::newRow("out for 5 s") << true << false << false << 5000 << 0 << 0 << unknown << false << false << start;
    QTest::newRow("in for hours") << true << false << true << 0 << 0 << 0 << unknown << false << false << none;
    // After the first start, still out: is the app there at all?
    QTest::newRow("first start did not bring it in") << true << false << false << 1000 << 1 << 990 << unknown << false << false << ask;
    // Out for 1000 ms but started 60000 ms ago, so it was in at some time between. The start did
    // work, and there is no reason to ask whether the app is installed.
    QTest::newRow("left long after the first start") << true << false << false << 1000 << 1 << 60000 << unknown << false << false << none;
    // The same departure 4 s later: the 5 s rule now applies, again without a question about the
    // package first.
    QTest::newRow("out for 5 s, long after the first start")
            << true << false << false << 5000 << 1 << 60000 << unknown << false << false << start;
    QTest::newRow("came in after the first start") << true << false << true << 0 << 1 << 1000 << unknown << false << false << none;
    QTest::newRow("start still running") << true << false << false << 1000 << 1 << 1000 << unknown << false << true << none;
    // With 6000 ms on both counts a second start would be due. The running query holds it back, so
    // two calls never overlap.
    QTest::newRow("query still running") << true << false << false << 6000 << 1 << 6000 << unknown << true << true << none;
    // The second start comes once the terminal has been out for 5 s, and 5 s after the first.
    QTest::newRow("second start, too soon") << true << false << false << 4000 << 1 << 4000 << installed << true << false << none;
    // Both counts must reach 5000 ms. The next row has been out for 9000 ms, yet waits because its
    // first start is 2000 ms old.
    QTest::newRow("second start") << true << false << false << 5000 << 1 << 5000 << installed << true << false << start;
    QTest::newRow("second start, first one just sent")
            << true << false << false << 9000 << 1 << 2000 << installed << true << false << none;
    // An unanswered package query does not block the start; Unknown is treated like Installed
    // here.
    QTest::newRow("second start, answer unknown") << true << false << false << 5000 << 1 << 5000 << unknown << true << false << start;
    // From then on one every 30 s.
    QTest::newRow("third start within 30 s") << true << false << false << 29000 << 2 << 29999 << installed << true << false << none;
    // From two starts on, the time since the last one decides: 29999 ms is too early, 30000 ms is
    // enough.
    QTest::newRow("third start after 30 s") << true << false << false << 35000 << 2 << 30000 << installed << true << false << start;
    // Setting the rule anew does not get round the 30 s pace; the immediate start belongs to a
    // count of zero starts.
    QTest::newRow("rule set again within 30 s") << true << true << false << 0 << 2 << 10000 << installed << true << false << none;
    // The number of starts has not run out at nine, and the pace is still 30 s.
    QTest::newRow("tenth start") << true << false << false << 300000 << 9 << 30000 << installed << true << false << start;
    QTest::newRow("in the tunnel, long after the last start")
            << true << false << true << 0 << 9 << 300000 << installed << true << false << none;
    // An app that is not there gets no more starts until the next plug-in.
    QTest::newRow("app missing") << true << false << false << 60000 << 1 << 60000 << AppPresence::Missing << true << false << none;
    // Missing holds even against a rule that was just set, which would otherwise be a reason to
    // call.
    QTest::newRow("app missing, rule set again")
            << true << true << false << 0 << 1 << 60000 << AppPresence::Missing << true << false << none;
}

// Covers the pace of starts and the package query, with the early restart switched off so that it
// cannot answer in their place.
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

    // The braces fill ClientFacts in its order of declaration. Several neighbours are of the same
    // type, so swapping two bools or two ints would still compile and test another situation.
    ClientFacts facts { ruleStands, ruleJustSet, inTunnel, awayMs, startsSent, sinceLastStartMs, app,
                        packageAsked, callRunning };
    // The plug-in's restart is behind these: restart() has its own table.
    facts.restarted = true;
    QCOMPARE(decideClientCall(facts), call);
}

// A running client ignores START and waits up to 5 s for its next try: shortly after the rule
// of a plug-in, one that has not come in is restarted, once.
void TestClientStart::restart_data()
{
    QTest::addColumn<bool>("inTunnel");
    QTest::addColumn<int>("awayMs");
    QTest::addColumn<int>("startsSent");
    QTest::addColumn<bool>("seenInTunnel");
    QTest::addColumn<bool>("restarted");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("callRunning");
    QTest::addColumn<ClientCall>("call");

    const auto none = ClientCall::None;
    const auto restart = ClientCall::Restart;
    QTest::newRow("start just sent") << false << 50 << 1 << false << false << false << false << none;
    // One millisecond short of the limit neither the restart nor the package question is due; the
    // next row reaches 300 ms and restarts.
    QTest::newRow("299 ms after the rule") << false << 299 << 1 << false << false << false << false << none;
    QTest::newRow("300 ms after the rule") << false << 300 << 1 << false << false << false << false << restart;
    QTest::newRow("start still running") << false << 400 << 1 << false << false << false << true << none;
    QTest::newRow("came in") << true << 0 << 1 << true << false << false << false << none;
    // Never for one that was in since the plug-in and left: that is today's pace.
    QTest::newRow("left after it came in") << false << 400 << 1 << true << false << false << false << ClientCall::AskPackage;
    // The restart is spent, so the same silence now leads to the question whether the app is
    // installed.
    QTest::newRow("restarted already") << false << 400 << 1 << false << true << false << false << ClientCall::AskPackage;
    // A shell that may not start the app may not stop it either.
    QTest::newRow("start refused") << false << 400 << 1 << false << false << true << false << ClientCall::AskPackage;
    // A restart presupposes a start. With none sent, 400 ms out is simply less than the 5 s wait.
    QTest::newRow("no start yet") << false << 400 << 0 << false << false << false << false << none;
}

void TestClientStart::restart()
{
    QFETCH(bool, inTunnel);
    QFETCH(int, awayMs);
    QFETCH(int, startsSent);
    QFETCH(bool, seenInTunnel);
    QFETCH(bool, restarted);
    QFETCH(bool, refused);
    QFETCH(bool, callRunning);
    QFETCH(ClientCall, call);

    // The start is taken to have gone out at the moment the rule was set, so both times are equal.
    // With no start sent there is nothing to count from, and 0 is passed.
    ClientFacts facts { true, false, inTunnel, awayMs, startsSent, startsSent > 0 ? awayMs : 0, AppPresence::Unknown,
                        false, callRunning };
    facts.seenInTunnel = seenInTunnel;
    facts.restarted = restarted;
    facts.refused = refused;
    QCOMPARE(decideClientCall(facts), call);
}

// The PC changed network while the terminal was in: its client is started again, once,
// with the PC's new DNS servers, never over a call under way or a shell that may not.
void TestClientStart::restartCountsFromTheStart_data()
{
    QTest::addColumn<int>("awayMs");
    QTest::addColumn<int>("sinceStartMs");
    QTest::addColumn<ClientCall>("call");

    // The first start went out late, after the VPN consent's read: it gets its own 300 ms.
    QTest::newRow("start sent late") << 900 << 100 << ClientCall::None;
    // Out for 900 ms in both rows; the start's age alone changes from 100 to 300 ms and turns None
    // into Restart. Measured from awayMs, the first row would restart a client that had just been
    // launched.
    QTest::newRow("start's moment passed") << 900 << 300 << ClientCall::Restart;
}

// Sets the two times apart, which restart() cannot do because it derives one from the other.
void TestClientStart::restartCountsFromTheStart()
{
    QFETCH(int, awayMs);
    QFETCH(int, sinceStartMs);
    QFETCH(ClientCall, call);

    ClientFacts facts;
    facts.ruleStands = true;
    facts.awayMs = awayMs;
    facts.startsSent = 1;
    facts.sinceLastStartMs = sinceStartMs;
    QCOMPARE(decideClientCall(facts), call);
}

// A change of DNS servers is the one case in these tables where a terminal that is in the tunnel
// gets a call.
void TestClientStart::restartForNewDns_data()
{
    QTest::addColumn<bool>("inTunnel");
    QTest::addColumn<bool>("callRunning");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<ClientCall>("call");

    QTest::newRow("in the tunnel") << true << false << false << ClientCall::Restart;
    QTest::newRow("a call under way") << true << true << false << ClientCall::None;
    QTest::newRow("start refused") << true << false << true << ClientCall::None;
    // One that is out is started by the usual rules, with the new servers.
    QTest::newRow("out of the tunnel") << false << false << false << ClientCall::None;
}

void TestClientStart::restartForNewDns()
{
    QFETCH(bool, inTunnel);
    QFETCH(bool, callRunning);
    QFETCH(bool, refused);
    QFETCH(ClientCall, call);

    // The last start lies 60 s back and the app is known to be installed, so neither pacing nor a
    // package query is pending. A terminal that is out has been so for 1000 ms, too short for the
    // ordinary start after 5 s.
    ClientFacts facts { true, false, inTunnel, inTunnel ? 0 : 1000, 1, 60000, AppPresence::Installed, true,
                        callRunning };
    facts.seenInTunnel = true;
    // The plug-in's single restart is already used up, and the first row still expects Restart:
    // new servers are a reason of their own.
    facts.restarted = true;
    facts.refused = refused;
    facts.dnsChanged = true;
    QCOMPARE(decideClientCall(facts), call);
}

// Each row is the text of one finished command. Error text has to be looked for in both streams,
// because a raw shell delivers everything as output while shell v2 keeps errors apart.
void TestClientStart::answer_data()
{
    QTest::addColumn<bool>("endedNormally");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");
    QTest::addColumn<ClientAnswer>("answer");

    // This line also precedes failures, as the rows with missing and denial show. Finding it is
    // therefore no proof of a start; the errors must be ruled out first.
    const QString starting = QStringLiteral("Starting: Intent { act=com.genymobile.gnirehtet.START "
                                            "cmp=com.genymobile.gnirehtet/.GnirehtetActivity }\n");
    const QString missing = QStringLiteral("Error type 3\nError: Activity class {com.genymobile.gnirehtet/"
                                           "com.genymobile.gnirehtet.GnirehtetActivity} does not exist.\n");
    const QString denial = QStringLiteral("java.lang.SecurityException: Permission Denial: starting Intent { "
                                          "act=com.genymobile.gnirehtet.START cmp=com.genymobile.gnirehtet/"
                                          ".GnirehtetActivity } from null (pid=4242, uid=2000) requires "
                                          "android.permission.WRITE_SECURE_SETTINGS\n");
    QTest::newRow("started") << true << starting << "" << ClientAnswer::Started;
    // replace() changes the string in place, hence the copy of the constant. A shell may end lines
    // with CR LF, which must not change the reading.
    QTest::newRow("started, CR LF") << true << QString(starting).replace("\n", "\r\n") << "" << ClientAnswer::Started;
    // A warning is no error: the activity was there already and has come forward, which counts as
    // started.
    QTest::newRow("brought to the front") << true
            << starting + "Warning: Activity not started, its current task has been brought to the front\n" << ""
            << ClientAnswer::Started;
    QTest::newRow("activity missing, shell v2") << true << starting << missing << ClientAnswer::ActivityMissing;
    QTest::newRow("activity missing, raw shell") << true << starting + missing << "" << ClientAnswer::ActivityMissing;
    QTest::newRow("refused") << true << starting << "Exception occurred while executing 'start':\n" + denial
                             << ClientAnswer::Refused;
    QTest::newRow("refused, older Android") << true << starting + "Security exception: Permission Denial: starting Intent\n"
                                            << "" << ClientAnswer::Refused;
    QTest::newRow("broadcast") << true << "Broadcasting: Intent { act=com.genymobile.gnirehtet.START flg=0x400000 }\n"
                                          "Broadcast completed: result=0\n" << "" << ClientAnswer::Broadcast;
    QTest::newRow("device gone") << true << "" << "error: device offline\n" << ClientAnswer::Unknown;
    QTest::newRow("no am") << true << "" << "/system/bin/sh: am: not found\n" << ClientAnswer::Unknown;
    // An error of unknown kind must not fall through to Started merely because the opening line is
    // present.
    QTest::newRow("other error") << true << starting << "Error: Activity not started, unknown error code 102\n"
                                 << ClientAnswer::Unknown;
    // The text is that of a success, but a command that was cut off may not have printed its error
    // yet.
    QTest::newRow("killed at its bound") << false << starting << "" << ClientAnswer::Unknown;
}

void TestClientStart::answer()
{
    QFETCH(bool, endedNormally);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QFETCH(ClientAnswer, answer);

    QCOMPARE(clientAnswerFrom(endedNormally, output, error), answer);
}

// Candidates go in as text and the survivors keep their order. An empty result is valid and means
// that no servers are passed on.
void TestClientStart::dnsServers_data()
{
    QTest::addColumn<QStringList>("candidates");
    QTest::addColumn<QStringList>("servers");

    QTest::newRow("in the system's order") << QStringList { "192.168.1.1", "10.0.0.2" }
                                           << QStringList { "192.168.1.1", "10.0.0.2" };
    QTest::newRow("local resolver left out") << QStringList { "127.0.0.53", "77.88.8.8" } << QStringList { "77.88.8.8" };
    // Loopback covers more than 127.0.0.1. On the terminal such an address would mean the terminal
    // itself, not the PC's resolver.
    QTest::newRow("loopback only") << QStringList { "127.0.0.53", "127.0.1.1" } << QStringList();
    QTest::newRow("IPv6 left out") << QStringList { "fe80::1%eth0", "2001:4860:4860::8888", "8.8.4.4" }
                                   << QStringList { "8.8.4.4" };
    // The copy with a trailing space must neither appear as a second server nor reach the command
    // line with its space.
    QTest::newRow("each once") << QStringList { "10.0.0.2", "10.0.0.2 ", "10.0.0.3" }
                               << QStringList { "10.0.0.2", "10.0.0.3" };
    // The list goes into a command line on the terminal: nothing but an address passes.
    QTest::newRow("not addresses") << QStringList { "10.0.0.2;reboot", "$(id)", "", "0.0.0.0", "dns.example" }
                                   << QStringList();
    QTest::newRow("none") << QStringList() << QStringList();
}

// Follows the filtered list on into the command, so that filter and command line are checked
// together.
void TestClientStart::dnsServers()
{
    QFETCH(QStringList, candidates);
    QFETCH(QStringList, servers);

    QCOMPARE(dnsServersForTerminal(candidates), servers);
    const QString startLine = clientCommand(ClientForm::Activity, true, servers).join(' ');
    QCOMPARE(startLine.contains("--esa dnsServers " + servers.join(',')), !servers.isEmpty());
    // Here contains() looks for a whole argument in the list, not for a piece of text. The
    // broadcast form carries no servers even when there are some.
    QVERIFY(!clientCommand(ClientForm::Broadcast, false, servers).contains("--esa"));
}

// Missing is a strong verdict, since it ends the starts in call_data. It takes a command that
// ended normally and printed nothing; whatever else lacks a package line is Unknown.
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
    // The output is as empty as for a missing app; the error text alone shows that nobody was
    // asked.
    QTest::newRow("device gone") << true << "" << "error: device offline\n" << AppPresence::Unknown;
    QTest::newRow("no pm") << true << "" << "/system/bin/sh: pm: not found\n" << AppPresence::Unknown;
    // A raw shell puts the complaint into the output. Text that is not a package line proves
    // neither presence nor absence.
    QTest::newRow("no pm, raw shell") << true << "/system/bin/sh: pm: not found\n" << "" << AppPresence::Unknown;
    // Empty streams from a command that was cut off say nothing about the app.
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

// The functions under test need no event loop, so main runs without an application object.
QTEST_APPLESS_MAIN(TestClientStart)
#include "tst_clientstart.moc"
